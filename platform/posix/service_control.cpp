#include "platform/service_control.h"

namespace kvn {

namespace {

class StoppedServiceControl final : public ServiceControl {
public:
    std::optional<ServiceState> QueryState(const std::string&) override { return ServiceState::Stopped; }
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
