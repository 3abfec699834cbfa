#include "platform/service_control.h"

#include <cstdlib>

namespace kvn {

namespace {

// Until the service-control layer exists: every service is stopped, except
// the one KVN_SERVICE_RUNNING names, which a test that starts the server as
// the service's child says is running.
class StoppedServiceControl final : public ServiceControl {
public:
    std::optional<ServiceState> QueryState(const std::string& serviceName) override
    {
        const char* running = std::getenv("KVN_SERVICE_RUNNING");
        if (running && *running && serviceName == running)
            return ServiceState::Running;
        return ServiceState::Stopped;
    }
};

} // namespace

std::unique_ptr<ServiceControl> CreateServiceControl()
{
    return std::make_unique<StoppedServiceControl>();
}

bool IsServiceActiveState(std::optional<ServiceState> state)
{
    if (!state)
        return false;
    const auto n = static_cast<uint32_t>(*state);
    return n > static_cast<uint32_t>(ServiceState::Stopped) && n < 8;
}

} // namespace kvn
