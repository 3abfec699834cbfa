// The real service-control layer behind the ServiceLayer interface: each
// call goes to the manager, dispatcher and event-log functions as they are.
#include "platform/event_log.h"
#include "platform/service_manager.h"

namespace kvn::scm {
namespace {

// Passes each call on to the service-control functions, adding only the key store that opening a
// manager and reporting an event need. It holds the store by reference, so the store must outlive
// the layer.
class SystemLayer final : public ServiceLayer {
public:
    explicit SystemLayer(KeyStore& store)
        : m_store(store)
    {
    }

    std::unique_ptr<ServiceControlManager> OpenSCManager(bool fullAccess, uint32_t& error) override
    {
        return ServiceManager::Open(m_store, fullAccess, error);
    }
    uint32_t StartServiceCtrlDispatcher(const std::string& name, std::function<void()> serviceMain) override
    {
        // The scm:: prefix is needed: the plain name would find this member first, and the call
        // would recurse.
        return scm::StartServiceCtrlDispatcher(name, std::move(serviceMain));
    }
    ServiceStatusHandle RegisterServiceCtrlHandler(const std::string& name,
                                                   std::function<void(uint32_t)> handler) override
    {
        return scm::RegisterServiceCtrlHandler(name, std::move(handler));
    }
    bool SetServiceStatus(ServiceStatusHandle handle, const Status& status) override
    {
        return scm::SetServiceStatus(handle, status);
    }
    bool ReportEvent(const std::string& source, uint16_t type, uint32_t eventId,
                     const std::vector<std::string>& strings) override
    {
        // The event source is registered anew for each report and let go on return, so no source
        // is kept between calls.
        const auto sink = RegisterEventSource(source, m_store);
        return scm::ReportEvent(*sink, type, 0, eventId, strings);
    }

private:
    KeyStore& m_store;
};

} // namespace

std::unique_ptr<ServiceLayer> SystemServiceLayer(KeyStore& store)
{
    return std::make_unique<SystemLayer>(store);
}

} // namespace kvn::scm
