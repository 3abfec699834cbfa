#pragma once
// The service-control layer: services of the installation, kept without a
// resident daemon. A service is a key "SYSTEM\CurrentControlSet\Services\<name>"
// of the machine key store (ImagePath, Start, Type, ErrorControl,
// DisplayName, ObjectName, Environment) and a state folder beside the store
// ("services/<name>" in the store's parent folder) holding a world-readable
// state file, a lock that the running service holds for its life (a free
// lock reads as stopped) and the service's control socket.
//
// Manager side: ServiceManager (create, open, enumerate) and the handles
// OpenService gives (query, configure, start, control, delete), each checked
// against the rights the handle was opened with. Service side:
// StartServiceCtrlDispatcher, RegisterServiceCtrlHandler and SetServiceStatus,
// for a program the layer started. Error numbers keep the values callers
// compare.
#include "platform/key_store.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvn::scm {

enum : uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

enum : uint32_t {
    SERVICE_CONTROL_STOP = 1,
    SERVICE_CONTROL_PAUSE = 2,
    SERVICE_CONTROL_CONTINUE = 3,
    SERVICE_CONTROL_INTERROGATE = 4,
    SERVICE_CONTROL_SHUTDOWN = 5,
};

// Controls a service accepts (Status::controlsAccepted).
enum : uint32_t {
    SERVICE_ACCEPT_STOP = 1,
    SERVICE_ACCEPT_PAUSE_CONTINUE = 2,
    SERVICE_ACCEPT_SHUTDOWN = 4,
};

enum : uint32_t {
    SERVICE_AUTO_START = 2,
    SERVICE_DEMAND_START = 3,
    SERVICE_DISABLED = 4,
};

enum : uint32_t {
    ERROR_OK = 0,
    ERROR_IMAGE_NOT_FOUND = 3,
    ERROR_ACCESS_DENIED_SCM = 5,
    ERROR_CONTROL_NOT_ACCEPTED = 1052,
    ERROR_REQUEST_TIMEOUT = 1053,
    ERROR_ALREADY_RUNNING = 1056,
    ERROR_INVALID_SERVICE_ACCOUNT = 1057,
    ERROR_SERVICE_DISABLED = 1058,
    ERROR_NO_SUCH_SERVICE = 1060,
    ERROR_NOT_ACTIVE = 1062,
    ERROR_NOT_STARTED_BY_LAYER = 1063,
    ERROR_SERVICE_EXISTS = 1073,
};

// Rights asked of OpenService. A manager opened with full access grants them
// all; one opened with connect access grants SERVICE_QUERY_STATUS only.
enum : uint32_t {
    SERVICE_QUERY_CONFIG = 0x0001,
    SERVICE_CHANGE_CONFIG = 0x0002,
    SERVICE_QUERY_STATUS = 0x0004,
    SERVICE_START = 0x0010,
    SERVICE_STOP = 0x0020,
    SERVICE_PAUSE_CONTINUE = 0x0040,
    SERVICE_INTERROGATE = 0x0080,
    SERVICE_USER_DEFINED_CONTROL = 0x0100,
    SERVICE_DELETE = 0x10000,
    SERVICE_ALL_ACCESS = 0xF01FF,
};

// The name CreateService takes for the account services run as (or an
// empty name); the layer records the account's own name in ObjectName.
inline constexpr const char* kLocalSystemAccount = "LocalSystem";

// The key of the services under the machine root.
inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// Set by the layer in a started service's environment.
inline constexpr const char* kServiceNameVariable = "KVN_SCM_SERVICE";

struct Status {
    uint32_t serviceType = 0x10;
    uint32_t currentState = SERVICE_STOPPED;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

struct Config {
    uint32_t serviceType = 0x10;
    uint32_t startType = SERVICE_DEMAND_START;
    uint32_t errorControl = 1;
    std::string imagePath;
    std::string displayName;
    std::string objectName;
};

// The state name of a state number ("RUNNING", ...), "" for others.
const char* StateName(uint32_t state);
// Whether a service in this status takes the control: ERROR_OK,
// ERROR_NOT_ACTIVE (stopped) or ERROR_CONTROL_NOT_ACCEPTED.
uint32_t ControlAccepted(const Status& status, uint32_t control);
// The right a control needs of a handle (stop, pause and continue,
// interrogate, user control); 0 for codes no caller may send, which the
// service then refuses.
uint32_t ControlAccess(uint32_t control);
// Whether a manager with full (or else connect) access grants these rights.
bool AccessGranted(bool fullAccess, uint32_t access);
// The account a service is created for, from the name asked and the account
// the layer runs services as: that account's name for it, for an empty name
// or for kLocalSystemAccount; "" for any other account (refused with
// ERROR_INVALID_SERVICE_ACCOUNT, since the service would not run as it).
std::string ServiceAccountName(const std::string& asked, const std::string& runAs);

// One service opened through a manager with the rights asked. Each call
// answers ERROR_ACCESS_DENIED_SCM when the handle lacks the right it needs,
// else goes to the layer. A handle lives no longer than its manager.
class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;

    const std::string& Name() const { return m_strName; }
    uint32_t Access() const { return m_nAccess; }

    // SERVICE_QUERY_STATUS.
    uint32_t QueryServiceStatus(Status& status) const;
    // SERVICE_QUERY_CONFIG.
    uint32_t QueryServiceConfig(Config& config) const;
    // SERVICE_CHANGE_CONFIG; changes the start type only.
    uint32_t ChangeServiceConfig(uint32_t startType);
    // SERVICE_START. Starts the image detached, in "/", as the layer's
    // account, with the layer's environment; returns once the service's
    // dispatcher reported.
    uint32_t StartService();
    // The right ControlAccess names. Hands a control to the running
    // service and returns its status after its handler ran (the wait is
    // bounded).
    uint32_t ControlService(uint32_t control, Status& status);
    // SERVICE_DELETE. Removes the service's values and state folder, keeps
    // "Parameters"; refused (ERROR_ALREADY_RUNNING) while the service runs.
    uint32_t DeleteService();

protected:
    ServiceHandle(std::string name, uint32_t access);

private:
    virtual uint32_t DoQueryStatus(Status& status) const = 0;
    virtual uint32_t DoQueryConfig(Config& config) const = 0;
    virtual uint32_t DoChangeConfig(uint32_t startType) = 0;
    virtual uint32_t DoStart() = 0;
    virtual uint32_t DoControl(uint32_t control, Status& status) = 0;
    virtual uint32_t DoDelete() = 0;

    std::string m_strName;
    uint32_t m_nAccess;
};

// What RegisterServiceCtrlHandler gives and SetServiceStatus takes; 0 is none.
using ServiceStatusHandle = uint32_t;

// The manager side as its callers use it, so a test can put the in-process
// fake (platform/fake/service_layer.h) in the place of the real layer.
class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;

    virtual bool HasFullAccess() const = 0;
    // A service exists when its key holds ImagePath and its state folder exists.
    virtual bool Exists(const std::string& name) const = 0;
    // The names of the services that exist.
    virtual std::vector<std::string> EnumServices() const = 0;
    // Full access only. ObjectName records the account the service runs
    // as (see ServiceAccountName).
    virtual uint32_t CreateService(const std::string& name, const Config& config) = 0;
    // ERROR_NO_SUCH_SERVICE for an unknown service, else
    // ERROR_ACCESS_DENIED_SCM when this manager does not grant the rights.
    virtual std::unique_ptr<ServiceHandle> OpenService(const std::string& name, uint32_t access,
                                                       uint32_t& error) = 0;

    // Bounds of the waits for a starting service and for a control's answer.
    virtual void SetStartTimeoutMs(uint32_t ms) = 0;
    virtual void SetControlTimeoutMs(uint32_t ms) = 0;
};

// The whole layer: opening the manager, the service side and the event
// sink. SystemServiceLayer() is the real one; the fake keeps everything in
// the process.
class ServiceLayer {
public:
    virtual ~ServiceLayer() = default;
    // OpenSCManager: full access is root's and the machine store owner's;
    // anyone else asking for it gets ERROR_ACCESS_DENIED_SCM.
    virtual std::unique_ptr<ServiceControlManager> OpenSCManager(bool fullAccess, uint32_t& error) = 0;
    virtual uint32_t StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain) = 0;
    // The status handle of the service, 0 outside its dispatcher.
    virtual ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name,
                                                           std::function<void(uint32_t control)> handler) = 0;
    // Reports the status of the service the handle names, from any thread;
    // false for a handle of no running dispatcher.
    virtual bool SetServiceStatus(ServiceStatusHandle handle, const Status& status) = 0;
    // One record of the event log (the text from the source's registered
    // messages); false when nothing took it.
    virtual bool ReportEvent(const std::string& source, uint16_t type, uint32_t eventId,
                             const std::vector<std::string>& strings) = 0;
};

// The real layer over the given machine key store.
std::unique_ptr<ServiceLayer> SystemServiceLayer(KeyStore& store);

class ServiceManager final : public ServiceControlManager {
public:
    // OpenSCManager: full access is root's and the machine store owner's;
    // anyone else asking for it gets ERROR_ACCESS_DENIED_SCM. Connect
    // access may only query a service's status.
    static std::unique_ptr<ServiceManager> Open(bool fullAccess, uint32_t& error);
    static std::unique_ptr<ServiceManager> Open(KeyStore& store, bool fullAccess, uint32_t& error);
    ServiceManager(KeyStore& store, bool fullAccess);

    bool HasFullAccess() const override { return m_bFull; }
    bool Exists(const std::string& name) const override;
    std::vector<std::string> EnumServices() const override;
    uint32_t CreateService(const std::string& name, const Config& config) override;
    std::unique_ptr<ServiceHandle> OpenService(const std::string& name, uint32_t access, uint32_t& error) override;
    void SetStartTimeoutMs(uint32_t ms) override { m_nStartTimeoutMs = ms; }
    void SetControlTimeoutMs(uint32_t ms) override { m_nControlTimeoutMs = ms; }

    std::string StateFolder(const std::string& name) const;
    static std::string ServiceKey(const std::string& name);
    // The name of the account services run as: the machine store's owner.
    std::string AccountName() const;

private:
    class Handle;
    // Known by its key, or (to a user the owner-only key store keeps out)
    // by its world-readable state file.
    bool Known(const std::string& name) const;
    uint32_t DeleteService(const std::string& name);
    uint32_t QueryServiceStatus(const std::string& name, Status& status) const;
    uint32_t QueryServiceConfig(const std::string& name, Config& config) const;
    uint32_t ChangeServiceConfig(const std::string& name, uint32_t startType);
    uint32_t StartService(const std::string& name);
    uint32_t ControlService(const std::string& name, uint32_t control, Status& status);

    KeyStore& m_store;
    bool m_bFull;
    uint32_t m_nStartTimeoutMs = 30000;
    uint32_t m_nControlTimeoutMs = 30000;
};

// Service side. The dispatcher blocks on the calling (main) thread: it
// takes the service's lock, runs serviceMain on a new thread and each
// control's handler on this thread, and returns once serviceMain has
// returned. SIGTERM (the system shutting down) reaches the handler as
// control 5 on this thread. ERROR_NOT_STARTED_BY_LAYER when the layer did not start this
// process; ERROR_ALREADY_RUNNING when another holds the lock.
uint32_t StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain);
// From the service main: the control handler; the status handle, 0 outside
// a dispatcher.
ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name, std::function<void(uint32_t control)> handler);
// Reports the service's status (the state file), from any thread of the
// service; false for a handle of no running dispatcher.
bool SetServiceStatus(ServiceStatusHandle handle, const Status& status);

} // namespace kvn::scm
