// The installed logon service, and the outcome's ownership of its answer.
#include "svrcom/prelogon/prelogon_service.h"

#include "acp/acp_buf.h"

#include <mutex>

namespace {

// The lock and the pointer are function-local statics, built on first use, so a call made during
// another file's static initialisation still finds them ready.
std::mutex& ServiceLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<IPreLogonService>& InstalledService()
{
    static std::shared_ptr<IPreLogonService> service;
    return service;
}

} // namespace

PreLogonOutcome::~PreLogonOutcome()
{
    if (answer)
        answer->Release();
}

// Nulling the source's answer leaves exactly one destructor to release it.
PreLogonOutcome::PreLogonOutcome(PreLogonOutcome&& other) noexcept
    : hAcpLogin(other.hAcpLogin), code(other.code), explanations(std::move(other.explanations)),
      answer(std::exchange(other.answer, nullptr)), logonType(other.logonType), delay(other.delay),
      delayLine(std::move(other.delayLine)), accepted(std::move(other.accepted))
{
}

PreLogonOutcome& PreLogonOutcome::operator=(PreLogonOutcome&& other) noexcept
{
    // Without this test a self-move would release the answer and then keep the pointer to it.
    if (this != &other) {
        if (answer)
            answer->Release();
        hAcpLogin = other.hAcpLogin;
        code = other.code;
        explanations = std::move(other.explanations);
        answer = std::exchange(other.answer, nullptr);
        logonType = other.logonType;
        delay = other.delay;
        delayLine = std::move(other.delayLine);
        accepted = std::move(other.accepted);
    }
    return *this;
}

void SetPreLogonService(std::shared_ptr<IPreLogonService> service)
{
    std::lock_guard guard(ServiceLock());
    // The old service's last reference may go here under the lock, which is not recursive, so a
    // service's destructor must not call either function.
    InstalledService() = std::move(service);
}

std::shared_ptr<IPreLogonService> GetPreLogonService()
{
    std::lock_guard guard(ServiceLock());
    return InstalledService();
}
