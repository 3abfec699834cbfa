// The server manager of kvserver: the real CServerMgr with the real
// configuration manager. The other components' managers are not part of
// the build yet; each is a CFakeComponentMgr that answers its start and
// stop at once. The fake host manager reports the number of sessions given
// in KVN_FAKE_HOST_SESSIONS (0 when unset), which sets the slow-stop time.
#include "server/ui/server_mgr_link.h"

#include "acp/acp_ids.h"
#include "server/acp_routing.h"
#include "server/config_mgr.h"
#include "server/fake_component_mgr.h"
#include "server/kvcid.h"
#include "server/server_app_state.h"
#include "server/server_mgr.h"

#include <cstdlib>

namespace {

class CServerComponentFactory final : public IServerComponentFactory {
public:
    std::unique_ptr<CBaseMgr> CreateManager(uint32_t kvcid) override
    {
        if (kvcid == KVCID_CONFIG)
            return std::make_unique<CConfigMgr>();
        return std::make_unique<CFakeComponentMgr>(kvcid, kvcid == KVCID_HOST ? m_nHostSessions : 0);
    }

    int GetHostSessionCount() const { return m_nHostSessions; }

private:
    const int m_nHostSessions = [] {
        const char* n = std::getenv("KVN_FAKE_HOST_SESSIONS");
        return n ? std::atoi(n) : 0;
    }();
};

class ServerMgrLink final : public CServerMgrLink {
public:
    explicit ServerMgrLink(kvn::ThreadId app)
        : m_app(app)
        , m_mgr(m_factory)
    {
        // The server manager answers the main thread at destination 1.
        RegisterComponentThread(KVDEST_APP, m_app);
    }

    ~ServerMgrLink() override
    {
        if (IsRunning()) {
            ::PostAcpMessage(KVDEST_SVRMGR, ACP_SVRMGR_SHUTSYSTEM, 0, 0);
            s_evShutdownWait.wait(5000);
        }
        UnregisterComponentThread(KVDEST_APP, m_app);
    }

    bool IsRunning() const override { return m_mgr.GetState() == MGR_STATE_RUNNING; }

    bool Init() override
    {
        if (IsRunning())
            return false;
        return m_mgr.Init();
    }

    bool PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        return IsRunning() && ::PostAcpMessage(KVDEST_SVRMGR, id, wParam, lParam);
    }

    int GetErrorCount() const override { return m_mgr.GetErrorCount(); }

    // The sessions the host manager is given (its real count is read on
    // the server manager's thread, which may delete it at any time).
    int GetHostSessionCount() const override { return m_factory.GetHostSessionCount(); }

    int GetLoggedOnUserCount() const override { return -1; }
    std::string GetServerName() const override { return m_mgr.GetServerName(); }

    bool WaitEnded(uint32_t timeoutMs) override { return !IsRunning() || s_evShutdownWait.wait(timeoutMs); }

private:
    kvn::ThreadId m_app;
    CServerComponentFactory m_factory;
    CServerMgr m_mgr;
};

} // namespace

std::unique_ptr<CServerMgrLink> CreateServerMgrLink(kvn::ThreadId appThread)
{
    return std::make_unique<ServerMgrLink>(appThread);
}
