// The server manager of kvserver: the real CServerMgr with the manager of
// every component (configuration, client communications, users, host, trap,
// REXX, notification and application links).
#include "server/ui/server_mgr_link.h"

#include "acp/acp_ids.h"
#include "app/app_mgr.h"
#include "emul2/emul_loader.h"
#include "host/emul.h"
#include "host/emul_3270.h"
#include "host/collector/emul_mc.h"
#include "host/emul_rexx.h"
#include "host/emul_serial.h"
#include "host/telnet/emul_telnet_vt.h"
#include "host/telnet/emul_telnet3270.h"
#include "host/emul_server_services.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "log/trace.h"
#include "platform/key_store.h"
#include "platform/shared_library.h"
#include "rexx/rexx_mgr.h"
#include "notf/notf_mgr.h"
#include "server/acp_routing.h"
#include "server/config_mgr.h"
#include "server/kvcid.h"
#include "server/server_app_state.h"
#include "server/server_mgr.h"
#include "svrcom/comm_mgr.h"
#include "trap/trap_mgr.h"
#include "server/ui/kvn_server_app.h"
#include "user/user_mgr.h"

#include <memory>

namespace {

class CServerComponentFactory final : public IServerComponentFactory {
public:
    std::unique_ptr<CBaseMgr> CreateManager(uint32_t kvcid) override
    {
        if (kvcid == KVCID_CONFIG)
            return std::make_unique<CConfigMgr>();
        if (kvcid == KVCID_HOST)
            return CreateHostMgr();
        if (kvcid == KVCID_TRAP)
            return std::make_unique<CTrapMgr>();
        if (kvcid == KVCID_SVRCOMM)
            return std::make_unique<CCommMgr>();
        if (kvcid == KVCID_REXX)
            return std::make_unique<CRexxMgr>();
        if (kvcid == KVCID_NOTF)
            return std::make_unique<CNotfMgr>();
        if (kvcid == KVCID_APP)
            return std::make_unique<CAppMgr>();
        if (kvcid == KVCID_USER) {
            CUserMgr::s_nProductVersion = static_cast<uint32_t>(CKvnServerApp::s_nProductVersion);
            return std::make_unique<CUserMgr>();
        }
        // The server manager asks only for the components above.
        return nullptr;
    }

private:
    std::unique_ptr<CBaseMgr> CreateHostMgr()
    {
        auto mgr = std::make_unique<CHostMgr>(m_hostLinks);
        const CEmulContext context{&Loader(), &m_router};
        mgr->SetSessionStarter(HOST_COMM_TCP_SERVER, MakeMcSessionStarter(context));
        mgr->SetSessionStarter(HOST_COMM_SERIAL_DIRECT, MakeSerialSessionStarter(context));
        mgr->SetSessionStarter(HOST_COMM_TELNET_CLIENT, MakeTelnetSessionStarter(context));
        mgr->SetSessionStarter(HOST_COMM_TN3270, MakeTn3270SessionStarter(context));
        mgr->SetRexxSessionStarter(MakeRexxSessionStarter(context));
        for (uint32_t kind = HOST_COMM_3270_AB; kind <= HOST_COMM_ATTACHMATE_PCI; ++kind)
            mgr->SetSessionStarter(kind, Make3270SessionStarter(context));
        return mgr;
    }

    // The emulator plug-ins are installed beside the program; the
    // libraries stay loaded as long as the factory, which outlives every
    // host manager it makes.
    CEmul2Loader& Loader()
    {
        if (!m_pLoader)
            m_pLoader = std::make_unique<CEmul2Loader>(kvn::ProgramFolder(), s_pLogFile, &m_profile, &m_os);
        return *m_pLoader;
    }

    CServerHostMgrLinks m_hostLinks;
    CServerEmulRouter m_router;
    CServerEmulProfile m_profile;
    CServerEmulOs m_os;
    std::unique_ptr<CEmul2Loader> m_pLoader;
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
        // The server manager's thread, which deleted the other managers once
        // their threads had ended, may still be writing its last lines.
        if (m_mgr.GetState() == MGR_STATE_DISABLED && !m_mgr.WaitThreadEnded(CServerMgr::kManagerThreadEndMs)) {
            KVN_TRACE(TRACE_MASK_SERVER, "ServerMgrLink::~ServerMgrLink");
            KVN_LOG(LOG_ERROR, "The server manager thread did not end within %u ms of its shutdown.",
                    CServerMgr::kManagerThreadEndMs);
        }
        UnregisterComponentThread(KVDEST_APP, m_app);
    }

    bool IsRunning() const override { return m_mgr.GetState() == MGR_STATE_RUNNING; }

    bool Init() override
    {
        if (IsRunning())
            return false;
        // The interpreter's environment, once, before any component's
        // thread reads the environment or the local time.
        static const bool prepared = [] {
            CRexxMgr::PrepareEnvironment(kvn::KeyStore(), kvn::ProgramFolder());
            return true;
        }();
        (void)prepared;
        return m_mgr.Init();
    }

    bool PostAcpMessage(uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        return IsRunning() && ::PostAcpMessage(KVDEST_SVRMGR, id, wParam, lParam);
    }

    int GetErrorCount() const override { return m_mgr.GetErrorCount(); }

    // The host manager may be deleted on the server manager's thread at
    // any time: its count is read from the process-wide figure.
    int GetHostSessionCount() const override { return CHostMgr::GetProcessSessionCount(); }

    // The users component's count while it runs, for the stop command.
    int GetLoggedOnUserCount() const override { return CUserMgr::IsRunning() ? CUserMgr::GetUserCount() : -1; }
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
