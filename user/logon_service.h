#pragma once
// CLogonService: the users component's logon service for connections that
// have no user yet (svrcom/prelogon/prelogon_service.h): the connect answer,
// and logon tries that wait for their turn on the loop (the throttle's
// pacing and places, told through the client's wake), are checked on the
// check pool (CLogonTry), and come back through the client's done: a
// refusal with its explanations, answer and delay, or an accepted logon
// with its id reserved (CUserMgr::ReserveLogon). The users manager installs
// it while it runs.
#include "svrcom/prelogon/prelogon_service.h"
#include "user/logon_check_pool.h"

#include <memory>

class CAcpFileRequest;

class CLogonService final : public IPreLogonService {
public:
    CLogonService() = default;
    ~CLogonService() override;

    CAcpBuf* Connect(PreLogonClient& client, const CAcpBuf& request) override;
    std::unique_ptr<IPreLogonTry> BeginLogon(std::shared_ptr<PreLogonClient> client, uint32_t messageId,
                                             CAcpBuf* request) override;
    // What a user not logged on answers: the file transfer's refusal (once
    // a pair); every other request is refused or ignored with its user's
    // line and answered nothing.
    CAcpBuf* RefuseBeforeLogon(PreLogonClient& client, uint32_t messageId, const CAcpBuf& request) override;

    // No check runs after it (the manager's end); a try that comes to its
    // check later is refused.
    void Stop() { m_pool->Stop(); }

private:
    static CAcpBuf* RefuseFileTransfer(PreLogonClient& client, const CAcpFileRequest& request);

    // Tries the loop still holds may outlive the service: they hold the
    // pool weakly.
    std::shared_ptr<CLogonCheckPool> m_pool = std::make_shared<CLogonCheckPool>();
};
