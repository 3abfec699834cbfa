#pragma once
// Asking the system's service control for the state of a service by name.
// The states keep the numbers callers compare with (1 stopped ... 7 paused).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kvn {

enum class ServiceState : uint32_t {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // The current state of the named service; nothing when it is not
    // installed or its state cannot be read.
    virtual std::optional<ServiceState> QueryState(const std::string& serviceName) = 0;
};

class KeyStore;

// The service control of this system: the service-control layer over the
// process's machine key store (or the store given).
std::unique_ptr<ServiceControl> CreateServiceControl();
std::unique_ptr<ServiceControl> CreateServiceControl(KeyStore& store);

// True for every state of a started service (anything above stopped):
// start pending, stop pending, running, continue pending, pause pending,
// paused.
bool IsServiceActiveState(std::optional<ServiceState> state);

} // namespace kvn
