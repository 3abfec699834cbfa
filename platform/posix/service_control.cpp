/*
 * Answers what state a service is in by opening a manager without full access and the service for
 * status only. A service that cannot be opened or queried and a state outside 1 to 7 alike give no
 * value.
 */
#include "platform/service_control.h"

#include "platform/service_manager.h"

namespace kvn {

namespace {

// Answers through the service-control layer, with connect access only.
class LayerServiceControl final : public ServiceControl {
public:
    explicit LayerServiceControl(KeyStore& store) : m_store(store) {}

    std::optional<ServiceState> QueryState(const std::string& serviceName) override
    {
        scm::ServiceManager manager(m_store, false);
        uint32_t error = 0;
        // The handle refers to the manager, so the manager is declared first and destroyed last.
        const auto service = manager.OpenService(serviceName, scm::SERVICE_QUERY_STATUS, error);
        scm::Status status;
        if (!service || service->QueryServiceStatus(status) != scm::ERROR_OK)
            return std::nullopt;
        if (status.currentState < 1 || status.currentState > 7)
            return std::nullopt;
        return static_cast<ServiceState>(status.currentState);
    }

private:
    KeyStore& m_store;
};

} // namespace

std::unique_ptr<ServiceControl> CreateServiceControl()
{
    return CreateServiceControl(KeyStore::Instance());
}

std::unique_ptr<ServiceControl> CreateServiceControl(KeyStore& store)
{
    return std::make_unique<LayerServiceControl>(store);
}

bool IsServiceActiveState(std::optional<ServiceState> state)
{
    if (!state)
        return false;
    // Anything past Stopped counts, so a service that is starting, stopping or paused is active
    // too.
    const auto n = static_cast<uint32_t>(*state);
    return n > static_cast<uint32_t>(ServiceState::Stopped) && n < 8;
}

} // namespace kvn
