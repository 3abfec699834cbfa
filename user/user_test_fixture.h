#pragma once
// The users component in-process for its tests: the communications, host
// and user managers on a test configuration and a manual clock, stand-ins
// for the server manager, the main thread, the configuration manager and
// the REXX manager, clients that speak ACP over loopback TCP/IP and the
// local pipe, and raw telnet terminals.
#include "svrcom/acp_test_client.h"
#include "svrcom/svrcom_test_support.h"
#include "svrcom/telnet/telnet_test_clients.h"

#include "acp/acp_buf.h"
#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_user.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "platform/fake/manual_clock.h"
#include "platform/system_accounts.h"
#include "platform/testing/free_port.h"
#include "platform/tcp_socket.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "svrcom/client_ipc_asst.h"
#include "svrcom/comm_mgr.h"
#include "user/user.h"
#include "user/user_mgr.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace svrcomtest;

namespace usertest {

// Binds a client socket to a source address before it connects.
inline bool BindSource(int fd, uint32_t address)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// A port the server's listeners can take: probed as they bind, on every
// address, so a port another socket holds on any address is not offered.
using kvntest::FreePort;

// The host manager's server links, with the users component of this test.
class TestHostLinks : public CServerHostMgrLinks {
public:
    bool IsUserMgrRunning() override { return CUserMgr::IsRunning(); }
};

inline CUserInfo User(const std::string& id, const std::string& password, const std::string& group)
{
    CUserInfo u;
    u.m_strUserId = id;
    u.m_strPassword = password;
    u.m_strGroup = group;
    u.m_strFirstName = "First" + id;
    u.m_strLastName = "Last" + id;
    u.m_bCallbackRequired = false;
    return u;
}

inline CGroupInfo Group(const std::string& name, bool logoff)
{
    CGroupInfo g;
    g.m_strName = name;
    g.m_bLogoffUsers = logoff;
    g.m_bRespondToMessages = true;
    return g;
}

// A logon request with a new password, as the client sends it: the code of
// the logon's answer, -1 when none came.
inline int LoginWithNewPassword(AcpTestClient& client, const std::string& userId, const std::string& password,
                                const std::string& newPassword)
{
    const uint32_t hAcp = CAcp::MakeAcpHandle(0x0FFE, client.NextRequestHandle());
    CAcpLoginPswRequest* request = CAcpLoginPswRequest::Create(hAcp, userId, password, newPassword, {});
    if (!request)
        return -1;
    std::vector<uint8_t> wire;
    const bool built = request->BuildWireImage(wire, 18, false);
    request->Release();
    if (!built || !client.SendRaw(wire))
        return -1;
    AcpReceived response;
    if (!client.WaitFor(ACP_RESPONSE_LOGINCLIENT, &response))
        return -1;
    return static_cast<int>(response.U32(24));
}

// The entries of a user list message.
inline std::vector<AcpUserContext> ListOf(const AcpReceived& message)
{
    std::vector<AcpUserContext> entries;
    CAcpBuf* buf = CAcpBuf::CreateFromImage(nullptr, message.image, 1, 18);
    if (!buf)
        return entries;
    const auto* list = static_cast<const CAcpUserList*>(buf);
    for (uint32_t i = 0; i < list->GetCount(); ++i) {
        AcpUserContext c;
        if (list->GetUserContext(i, c))
            entries.push_back(c);
    }
    buf->Release();
    return entries;
}

// The machine's accounts as a logon asks them, each check held until the
// test lets it end.
class HeldAccounts : public kvn::ISystemAccounts, public kvn::IAccountTable {
public:
    explicit HeldAccounts(std::set<std::string> held) : m_held(std::move(held)) {}

    kvn::AccountResult Logon(const std::string& account, const std::string&) override
    {
        const kvn::AccountStatus status = m_bRefuse ? kvn::AccountStatus::AuthError : kvn::AccountStatus::Success;
        if (!m_held.count(account))
            return {status, 0, {}, 0};
        std::unique_lock lock(m_lock);
        ++m_nWaiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_bReleased; });
        return {status, 0, {}, 0};
    }
    // Every password is refused from here (before the checks begin).
    void RefuseAll() { m_bRefuse = true; }
    kvn::AccountResult ChangePassword(const std::string&, const std::string&, const std::string&) override
    {
        return {};
    }
    kvn::AccountResult SetPassword(const std::string&, const std::string&) override { return {}; }
    bool IsPrivileged() const override { return false; }
    kvn::IAccountTable& Accounts() override { return *this; }
    kvn::AccountLookup Find(const std::string&) override { return kvn::AccountLookup::Found; }
    bool Enumerate(const std::function<bool(const std::string&)>&) override { return true; }

    bool WaitForWaiting(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_nWaiting >= count; });
    }
    void Release()
    {
        std::lock_guard lock(m_lock);
        m_bReleased = true;
        m_changed.notify_all();
    }

private:
    const std::set<std::string> m_held;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nWaiting = 0;
    bool m_bReleased = false;
    std::atomic<bool> m_bRefuse{false};
};

class UserMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_evServerInitialized.reset();
        SetServerStopping(false);
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        m_sys.m_strServerName = "TESTSRV";
        m_users.AddGroup(Group("ADMINS", true));
        m_users.AddGroup(Group("OPERATORS", false));
        m_users.AddUser(User("ADMINISTRATOR", "Adm1n", "ADMINS"));
        for (const char* id : {"OPER1", "OPER2", "OPER3", "OPER4"})
            m_users.AddUser(User(id, "secret", "OPERATORS"));
        CUserInfo disabled = User("DISABLED", "secret", "OPERATORS");
        disabled.m_bEnabled = false;
        m_users.AddUser(disabled);
        CUserInfo local = User("LOCAL", "secret", "OPERATORS");
        local.m_bLocalAccessOnly = true;
        m_users.AddUser(local);
        CUserInfo restricted = User("RESTRICTED", "secret", "OPERATORS");
        restricted.m_bTcpipRestricted = true;
        restricted.m_arrIpAddresses = {"127.0.0.2"};
        m_users.AddUser(restricted);
        m_profile.m_strFactoryAdminPassword = "factory";
        // Failed logons cost the next one nothing here, unless a test says so.
        m_profile.m_nLogonFailureDelay = 0;
    }

    void TearDown() override
    {
        Stop();
        if (HasFailure() && std::getenv("KVN_TEST_SHOW_LOG")) {
            const std::string text = m_log.Text();
            std::fprintf(stderr, "%s\n", text.c_str());
        }
        s_evServerInitialized.reset();
        CDeviceIpc::SetPipeFolder({});
        std::filesystem::remove_all(m_pipeFolder);
    }

    void Start()
    {
        // The port was free when it was chosen, but another process can
        // take it before the listener binds it: a listener that could not
        // open is started again on another port.
        for (int attempt = 1;; ++attempt) {
            const size_t failed = m_log.Count(kListenerFailed);
            StartCommMgr();
            if (HasFatalFailure() || m_log.Count(kListenerFailed) == failed)
                break;
            ASSERT_LT(attempt, 5) << "the client listener found no free port";
            StopCommMgr();
        }
        StartManagers();
    }

    // The host and user managers, once the communications manager (or what
    // plays it) runs.
    void StartManagers()
    {
        m_hostMgr = std::make_unique<CHostMgr>(m_hostLinks);
        ASSERT_TRUE(m_hostMgr->Init());
        m_hostQueue = m_hostMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_INITSYSTEM, 0, 0);
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY));

        m_userMgr = std::make_unique<CUserMgr>();
        m_userMgr->SetThreadClock(&m_clock);
        ASSERT_TRUE(m_userMgr->Init());
        m_userQueue = m_userMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, 0, 0);
        Posted started;
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY, &started));
        EXPECT_EQ(started.wParam, KVCID_USER);
        s_evServerInitialized.set();
    }

    static constexpr const char* kListenerFailed = "TCPIP listening device open failed";

    void StartCommMgr()
    {
        CClientTcpipCfg cfg;
        m_nPort = FreePort();
        ASSERT_NE(m_nPort, 0);
        cfg.m_nPort = static_cast<uint32_t>(m_nPort);
        cfg.m_bEnabled = true;
        // The system configuration owns the registered client settings.
        ASSERT_TRUE(CConfiguredClients::GetRegistered());
        CConfiguredClients::GetRegistered()->SetTcpipCfg(cfg);

        m_commMgr = std::make_unique<CCommMgr>();
        m_commMgr->SetThreadClock(&m_clock);
        ASSERT_TRUE(m_commMgr->Init());
        m_commQueue = m_commMgr->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        // Reported once every listener has opened or failed.
        ASSERT_TRUE(m_svrMgr.Log().WaitFor(ACP_SVRMGR_INITNOTIFY));
    }

    void StopCommMgr()
    {
        if (!m_commMgr)
            return;
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        EXPECT_TRUE(m_commQueue->waitEnded(20000));
        m_commMgr.reset();
    }

    void Stop()
    {
        if (m_userMgr) {
            ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_userQueue->waitEnded(20000));
            m_userMgr.reset();
        }
        if (m_hostMgr) {
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(m_hostQueue->waitEnded(20000));
            m_hostMgr.reset();
        }
        StopCommMgr();
    }

    // A TCP/IP client (from source as Tcpip) that has sent a logon of id
    // with password, its answer not read; null when it could not.
    std::unique_ptr<AcpTestClient> SentLogon(const std::string& id, const std::string& password,
                                             const char* source = nullptr)
    {
        auto client = Tcpip(source);
        if (!client || !client->ReadConnectReady() || client->Connect() != 1 || !client->SendLogin(id, password))
            return nullptr;
        return client;
    }

    // A TCP/IP client; its connection comes from source (127.0.0.2, ...)
    // when one is given.
    std::unique_ptr<AcpTestClient> Tcpip(const char* source = nullptr)
    {
        auto device = std::make_unique<CDeviceTcpip>();
        device->SetConfig(DEVICE_MODE_CLIENT, m_nPort, "127.0.0.1");
        uint32_t address = 0;
        if ((source && !kvn::ParseIPv4(source, &address)) || !device->Init() || !device->Open() ||
            (source && !BindSource(device->GetSocket().Fd(), address)) ||
            !device->Connect(static_cast<int>(std::chrono::milliseconds(kWaitLimit).count())))
            return nullptr;
        return std::make_unique<AcpTestClient>(std::move(device));
    }

    std::unique_ptr<AcpTestClient> Pipe()
    {
        auto device = std::make_unique<CDeviceIpc>();
        if (!device->SetConfig(DEVICE_MODE_CLIENT, KV_IPC_PIPE_NAME) || !device->Open())
            return nullptr;
        return std::make_unique<AcpTestClient>(std::move(device));
    }

    // The telnet front end on a free port; before Start.
    void EnableTelnet()
    {
        m_nTelnetPort = FreePort();
        m_profile.m_nTelnetClientConnections = 1;
        m_profile.m_nTelnetListeningPort = m_nTelnetPort;
    }

    std::unique_ptr<RawClient> Telnet()
    {
        auto client = std::make_unique<RawClient>(m_nTelnetPort);
        if (!client->Connected() || !client->ReadUntilEndsWith("Korvane ID ? "))
            return nullptr;
        client->Take();
        return client;
    }

    // Types the user id and the password at the prompts; what the terminal
    // shows after the password, up to the next user id prompt or the main
    // menu. An accepted logon's "Password verified." stands for its pause
    // on the handlers' clock, moved on here.
    std::string TelnetLogon(RawClient& terminal, const std::string& userId, const std::string& password)
    {
        if (!terminal.Send(userId + "\r") || !terminal.ReadUntilEndsWith("'s password ? "))
            return {};
        terminal.Take();
        if (!terminal.Send(password + "\r"))
            return {};
        const std::string verified = "Password verified.\n\r";
        terminal.ReadUntil([&](const std::string& s) {
            return s.ends_with("Korvane ID ? ") || s.ends_with(verified) || s.find("Cursor Keys") != std::string::npos;
        });
        if (terminal.Received().ends_with(verified)) {
            m_clock.advance(std::chrono::seconds(1));
            terminal.ReadUntil([](const std::string& s) { return s.find("Cursor Keys") != std::string::npos; });
        }
        return terminal.Take();
    }

    // The logon type message after a response: hAcp of the request, 0.
    static void ExpectLogonType(AcpTestClient& client)
    {
        AcpReceived type;
        ASSERT_TRUE(client.WaitFor(ACP_OUTPUT_LOGONTYPE, &type));
        EXPECT_EQ(type.lparam, 0u);
    }

    // Waits until the user of the id is listed and logged on.
    CUser* LoggedOn(const std::string& id)
    {
        CUser* found = nullptr;
        Eventually([&] {
            found = m_userMgr->FindUser(id);
            return found && found->GetClientState() == KV_LOGINRESPONDED_NODIALBACK;
        });
        return found;
    }

    LogCapture m_log;
    kvn::ManualClock m_clock;
    std::string m_pipeFolder;
    CKvnServerProfile m_profile;
    CSysCfg m_sys;
    CUserCfg m_users;
    int m_nPort = 0;
    int m_nTelnetPort = 0;
    ComponentStub m_svrMgr{KVDEST_SVRMGR};
    ComponentStub m_app{KVDEST_APP};
    ComponentStub m_cfgMgr{KVDEST_CFGMGR};
    TestHostLinks m_hostLinks;
    std::unique_ptr<CCommMgr> m_commMgr;
    std::unique_ptr<CHostMgr> m_hostMgr;
    std::unique_ptr<CUserMgr> m_userMgr;
    std::shared_ptr<kvn::MessageQueue> m_commQueue;
    std::shared_ptr<kvn::MessageQueue> m_hostQueue;
    std::shared_ptr<kvn::MessageQueue> m_userQueue;
};

} // namespace usertest
