// The rights of a service handle, checked alike for every layer behind it.
#include "platform/service_manager.h"

#include <algorithm>
#include <cctype>

namespace kvn::scm {

// Gives the right a control needs, or 0 for a control that no handle may send. 129 needs the
// user-defined right, while 300 gives 0.
uint32_t ControlAccess(uint32_t control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
        return SERVICE_INTERROGATE;
    default:
        // The shut-down control is the system's own (the dispatcher sends
        // it on SIGTERM); other codes below 128 mean nothing.
        return control >= 128 && control <= 255 ? static_cast<uint32_t>(SERVICE_USER_DEFINED_CONTROL) : 0u;
    }
}

bool AccessGranted(bool fullAccess, uint32_t access)
{
    const uint32_t granted = fullAccess ? SERVICE_ALL_ACCESS : SERVICE_QUERY_STATUS;
    // One bit outside the granted set refuses the whole request: without full access,
    // SERVICE_START with SERVICE_QUERY_STATUS leaves SERVICE_START over and fails.
    return (access & ~granted) == 0;
}

// Returns the account to record, or an empty string when the one asked for is refused. The local
// system names match in any case, but runAs only as it is written.
std::string ServiceAccountName(const std::string& asked, const std::string& runAs)
{
    std::string folded = asked;
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (asked.empty() || folded == "localsystem" || folded == ".\\localsystem" || asked == runAs)
        return runAs;
    return "";
}

ServiceHandle::ServiceHandle(std::string name, uint32_t access)
    : m_strName(std::move(name))
    , m_nAccess(access)
{
}

// This and the calls below check the rights fixed when the handle was made and only then go on to
// their Do counterpart, so a refused call does not reach the layer.
uint32_t ServiceHandle::QueryServiceStatus(Status& status) const
{
    return (m_nAccess & SERVICE_QUERY_STATUS) ? DoQueryStatus(status) : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceHandle::QueryServiceConfig(Config& config) const
{
    return (m_nAccess & SERVICE_QUERY_CONFIG) ? DoQueryConfig(config) : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceHandle::ChangeServiceConfig(uint32_t startType)
{
    return (m_nAccess & SERVICE_CHANGE_CONFIG) ? DoChangeConfig(startType) : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceHandle::StartService()
{
    return (m_nAccess & SERVICE_START) ? DoStart() : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceHandle::ControlService(uint32_t control, Status& status)
{
    // Judged before the handle's rights, so an unknown control gets the same answer from every
    // handle.
    const uint32_t needed = ControlAccess(control);
    if (needed == 0)
        return ERROR_CONTROL_NOT_ACCEPTED;
    return (m_nAccess & needed) ? DoControl(control, status) : ERROR_ACCESS_DENIED_SCM;
}

uint32_t ServiceHandle::DeleteService()
{
    return (m_nAccess & SERVICE_DELETE) ? DoDelete() : ERROR_ACCESS_DENIED_SCM;
}

} // namespace kvn::scm
