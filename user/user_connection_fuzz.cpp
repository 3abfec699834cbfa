// A logged-on client connection of a server in this process, driven by the
// input: the communications, host and user managers as the users' tests
// build them, a real Message Collector session on the VT plug-in, stand-ins
// for the server manager, the main thread, the configuration, trap and REXX
// managers. Each input logs on over loopback TCP/IP as the user its first
// byte picks (with every authority, none, or read-only), selects the
// collector session, and then sends what its records say: client messages
// as raw bytes (framing, lengths and handles as the input has them), or
// built with a true length from a client id, and ends the connection (half
// closed, or at once) where the input says, logging on again after it. At
// its end the connection closes and the input is done once the server has
// let the user go. A server that stops answering aborts the run.
//
// Input: a user byte, then records of an op byte:
//   op % 16 < 10  raw: a 16-bit length, that many bytes sent as they are;
//   10 to 13      built: id (index into the client ids), handle kind and
//                 request handle, lparam, a body length byte and the body;
//   14            the connection ends after the bytes sent (half close);
//   15            the connection is dropped at once
// (at most kMaxEnds ends an input; later end records are skipped).
#include "svrcom/acp_test_client.h"
#include "svrcom/svrcom_test_support.h"

#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_client_ids.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "basui/kvn_server_profile.h"
#include "basui/server_state.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "device/device_ipc.h"
#include "device/device_tcpip.h"
#include "emul2/emul_fake_services.h"
#include "emul2/emul_loader.h"
#include "host/emul_links.h"
#include "host/collector/emul_mc.h"
#include "host/host_mgr.h"
#include "host/host_mgr_links.h"
#include "host/host_session.h"
#include "log/log_file.h"
#include "log/trace.h"
#include "platform/bytes.h"
#include "platform/message_thread.h"
#include "platform/tcp_socket.h"
#include "platform/testing/free_port.h"
#include "server/acp_routing.h"
#include "server/kvcid.h"
#include "server/rexx_script_info.h"
#include "svrcom/comm_mgr.h"
#include "user/user_mgr.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Longer than any answer takes: a server that has not answered by then
// has stopped answering.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
// Connection ends one input may ask for; past them its end records are
// skipped (each end costs a logon: thousands would make one input last
// minutes).
constexpr int kMaxEnds = 16;

struct FuzzUser {
    const char* id;
    const char* password;
};
constexpr FuzzUser kUsers[] = {{"ADMIN1", "Adm1nPw"}, {"OPER1", "N0Auth0r"}, {"READER1", "Re4d0nly"}};

[[noreturn]] void Stalled(const char* what)
{
    std::fprintf(stderr, "user_connection_fuzz: the server stopped answering: %s\n", what);
    std::abort();
}

// A component's place taken by a thread that releases what it is given
// (the message objects of the extended ids and a script start's record)
// and lets `react` act on each message first.
class StandIn : public kvn::MessageThread {
public:
    using Reaction = std::function<void(uint32_t id, uintptr_t wParam, intptr_t lParam)>;
    StandIn(uint32_t destination, Reaction react = {}) : m_destination(destination), m_react(std::move(react))
    {
        create(false);
        RegisterComponentThread(destination, threadId());
    }
    ~StandIn() override
    {
        UnregisterComponentThread(m_destination, threadId());
        queue().quit(0);
        queue().waitEnded(20000);
    }

protected:
    void dispatch(const kvn::Message& msg) override
    {
        if (m_react)
            m_react(msg.id, msg.wParam, msg.lParam);
        // A script operation carries the request's handle and the user's,
        // no object.
        const bool handlesOnly = msg.id == ACP_MESSAGE_SCRIPTOPERATION && m_destination == KVDEST_REXXMGR;
        if (msg.id == ACP_REXXMGR_STARTSCRIPT && m_destination == KVDEST_REXXMGR)
            delete reinterpret_cast<CRexxScriptInfo*>(msg.wParam);
        else if (!handlesOnly && msg.id >= ACP_INPUT_STRING && msg.id <= AcpHeader::kLastId && msg.wParam)
            reinterpret_cast<CAcpBuf*>(msg.wParam)->Release();
    }

private:
    uint32_t m_destination;
    Reaction m_react;
};

// The trap manager's handler of the session: no traps; a detached session
// is told its handler let it go.
class NoTraps : public IEmulTrapHandler {
public:
    bool ScanningEnabled() override { return false; }
    bool ClearWaitForEmul(bool) override { return true; }
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t session, intptr_t) override
    {
        if (id == ACP_TRAPHANDLER_DETACHEMUL)
            ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_DETACHTRAPHANDLER, session, 0);
        return true;
    }
};

class TestHostLinks : public CServerHostMgrLinks {
public:
    bool IsUserMgrRunning() override { return CUserMgr::IsRunning(); }
};

using kvntest::FreePort;

// The server: started at the first input, stopped at the process's end.
class Server {
public:
    Server()
    {
        s_evServerInitialized.reset();
        SetServerStopping(false);
        SetRexxMgrState(0);
        m_pipeFolder = kvn_test::MakeTempFolder();
        CDeviceIpc::SetPipeFolder(m_pipeFolder);
        // The program's own log names ("../logs/msgclect.log") land in the
        // folder too: the server runs in its bin/ beside its logs/.
        std::filesystem::create_directories(m_pipeFolder + "/bin");
        std::filesystem::create_directories(m_pipeFolder + "/logs");
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_pipeFolder + "/bin");
        // The configuration files a request reads or a returned file
        // replaces live there too.
        CUserCfg::SetDirectories(m_pipeFolder + "/");
        CSysCfg::SetDirectories(m_pipeFolder + "/", m_pipeFolder + "/");
        // The log at its most detailed level: every line a client's bytes
        // reach is formatted, and written nowhere unless KVN_FUZZ_LOG names
        // a file (to see what a finding's input did).
        const char* logFile = std::getenv("KVN_FUZZ_LOG");
        m_log.Open(logFile && *logFile ? logFile : "/dev/null", false);
        m_log.SetEnabled(true);
        m_log.SetTrace(true);
        m_log.SetMask(TRACE_MASK_ALL);
        m_log.SetThreshold(LOG_VERBOSE);
        s_pLogFile = &m_log;

        m_sys.m_strServerName = "FUZZSRV";
        CGroupInfo admins;
        admins.m_strName = "ADMINS";
        admins.m_bModifyServerConfig = admins.m_bManageScripts = admins.m_bUseScripts = true;
        admins.m_bLogoffUsers = admins.m_bRespondToMessages = true;
        CGroupInfo none;
        none.m_strName = "NONE";
        CGroupInfo readers;
        readers.m_strName = "READERS";
        readers.m_bReadOnlySession = true;
        const CGroupInfo* groups[] = {&admins, &none, &readers};
        for (size_t i = 0; i < std::size(kUsers); ++i) {
            CGroupInfo group = *groups[i];
            group.m_lstMembers = {kUsers[i].id};
            m_users.AddGroup(group);
            CUserInfo user;
            user.m_strUserId = kUsers[i].id;
            user.m_strPassword = kUsers[i].password;
            user.m_strGroup = group.m_strName;
            user.m_bCallbackRequired = false;
            m_users.AddUser(user);
        }
        m_profile.m_nLogonFailureDelay = 0;

        CHostCfg collector;
        collector.m_strName = "MSGCOLLECTOR";
        collector.m_bEnabled = true;
        auto protocol = std::make_unique<CProtocolMsgColCfg>();
        protocol->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
        auto comm = std::make_unique<CHostCommTcpServerCfg>();
        comm->m_eType = HOST_COMM_TCP_SERVER;
        comm->m_nPort = static_cast<uint32_t>(FreePort());
        protocol->m_pCommCfg = std::move(comm);
        collector.m_pProtocolCfg = std::move(protocol);
        m_sys.m_pConfiguredHosts->m_arrHosts.push_back(std::move(collector));

        m_port = FreePort();
        CClientTcpipCfg tcpip;
        tcpip.m_nPort = static_cast<uint32_t>(m_port);
        tcpip.m_bEnabled = true;
        CConfiguredClients::GetRegistered()->SetTcpipCfg(tcpip);

        m_comm = std::make_unique<CCommMgr>();
        if (!m_comm->Init())
            Stalled("the communications manager did not start");
        m_commQueue = m_comm->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_INITSYSTEM, 0, 0);
        WaitStarted(1);

        m_host = std::make_unique<CHostMgr>(m_links);
        m_host->SetSessionStarter(HOST_COMM_TCP_SERVER, MakeMcSessionStarter(CEmulContext{&m_loader, &m_router}));
        if (!m_host->Init())
            Stalled("the host manager did not start");
        m_hostQueue = m_host->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_INITSYSTEM, 0, 0);
        WaitStarted(2);

        m_user = std::make_unique<CUserMgr>();
        if (!m_user->Init())
            Stalled("the user manager did not start");
        m_userQueue = m_user->GetThread()->GetQueueHandle();
        ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_INITSYSTEM, 0, 0);
        WaitStarted(3);
        s_evServerInitialized.set();
    }

    ~Server()
    {
        ::PostAcpMessage(KVDEST_USERMGR, ACP_USERMGR_SHUTSYSTEM, 0, 0);
        m_userQueue->waitEnded(20000);
        m_user.reset();
        ::PostAcpMessage(KVDEST_HOSTMGR, ACP_HOSTMGR_SHUTSYSTEM, 0, 0);
        m_hostQueue->waitEnded(20000);
        m_host.reset();
        ::PostAcpMessage(KVDEST_COMMMGR, ACP_COMMMGR_SHUTSYSTEM, 0, 0);
        m_commQueue->waitEnded(20000);
        m_comm.reset();
        s_evServerInitialized.reset();
        s_pLogFile = nullptr;
        m_log.Close();
        CDeviceIpc::SetPipeFolder({});
        std::error_code ec;
        std::filesystem::current_path(m_oldCwd, ec);
        std::filesystem::remove_all(m_pipeFolder, ec);
    }

    int Port() const { return m_port; }
    // Whether the user is still listed (its connection not yet let go).
    bool Listed(const char* userId) { return m_user->FindUser(userId) != nullptr; }

private:
    void WaitStarted(int count)
    {
        std::unique_lock lock(m_startLock);
        if (!m_started.wait_for(lock, kAnswerLimit, [&] { return m_nStarted >= count; }))
            Stalled("a manager's start");
    }
    void Started()
    {
        std::lock_guard lock(m_startLock);
        ++m_nStarted;
        m_started.notify_all();
    }

    CLogFile m_log{LOGKIND_SERVER};
    std::string m_pipeFolder;
    std::filesystem::path m_oldCwd;
    CKvnServerProfile m_profile;
    CSysCfg m_sys;
    CUserCfg m_users;
    int m_port = 0;
    std::mutex m_startLock;
    std::condition_variable m_started;
    int m_nStarted = 0;
    StandIn m_svrMgr{KVDEST_SVRMGR, [this](uint32_t id, uintptr_t, intptr_t) {
                         if (id == ACP_SVRMGR_INITNOTIFY)
                             Started();
                     }};
    StandIn m_app{KVDEST_APP};
    StandIn m_cfgMgr{KVDEST_CFGMGR};
    StandIn m_rexx{KVDEST_REXXMGR};
    // A session's trap handler is bound at once (no trap is set).
    NoTraps m_noTraps;
    StandIn m_trap{KVDEST_TRAPMGR, [this](uint32_t id, uintptr_t session, intptr_t) {
                       if (id == ACP_TRAPMGR_BINDEMUL)
                           ::PostAcpMessage(KVDEST_HOSTMGR, ACP_EMUL_BINDTRAPHANDLER, session,
                                            reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(&m_noTraps)));
                   }};
    CFakeEmulProfile m_emulProfile;
    CFakeEmulOs m_emulOs;
    CEmul2Loader m_loader{KVN_PLUGIN_DIR, nullptr, &m_emulProfile, &m_emulOs};
    CServerEmulRouter m_router;
    TestHostLinks m_links;
    std::unique_ptr<CCommMgr> m_comm;
    std::unique_ptr<CHostMgr> m_host;
    std::unique_ptr<CUserMgr> m_user;
    std::shared_ptr<kvn::MessageQueue> m_commQueue;
    std::shared_ptr<kvn::MessageQueue> m_hostQueue;
    std::shared_ptr<kvn::MessageQueue> m_userQueue;
};

Server& TheServer()
{
    // Statics end in the reverse order of their making: the users' list a
    // logon makes first is made before the server, so it outlives the
    // server's stop at the process's end.
    static const bool listed = IHostSessionUser::WithLiveUser(nullptr, [](IHostSessionUser&) {});
    (void)listed;
    static Server server;
    return server;
}

// Runs fn; a server that does not let it return within the limit aborts
// the run.
template <class Fn>
auto Answered(const char* what, Fn fn)
{
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!finished.wait_for(guard, kAnswerLimit, [&] { return done; }))
            Stalled(what);
    });
    auto result = fn();
    {
        std::lock_guard guard(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    return result;
}

// One logged-on connection.
class Connection {
public:
    Connection(Server& server, const FuzzUser& user) : m_server(server), m_user(user) {}
    ~Connection() { End(false); }

    // Connect, logon, the collector selected.
    bool Open()
    {
        // A user logs on once at a time: the last connection's user first
        // has to be let go.
        WaitGone();
        // The listener opens its port a moment after the managers' start.
        std::unique_ptr<CDeviceTcpip> device;
        const auto end = std::chrono::steady_clock::now() + kAnswerLimit;
        for (;;) {
            device = std::make_unique<CDeviceTcpip>();
            device->SetConfig(DEVICE_MODE_CLIENT, m_server.Port(), "127.0.0.1");
            if (device->Init() && device->Open() && device->Connect())
                break;
            if (std::chrono::steady_clock::now() > end)
                Stalled("no connection");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_client = std::make_unique<svrcomtest::AcpTestClient>(std::move(device));
        const int code = Answered("logon", [&] { return m_client->ConnectAndLogin(m_user.id, m_user.password); });
        if (code != 1)
            Stalled("the logon was refused");
        m_hCollector = Answered("session list", [&] { return CollectorHandle(); });
        if (m_hCollector == 0)
            return true;
        const uint32_t hAcp = CAcp::MakeAcpHandle(m_hCollector, 1);
        Send(Header(ACP_REQUEST_SELECTSESSION, 24, hAcp, 0));
        Answered("selection", [&] { return m_client->WaitFor(ACP_RESPONSE_SELECTSESSION); });
        return true;
    }

    void Send(const Bytes& bytes)
    {
        if (m_client && !m_client->SendRaw(bytes))
            End(false); // the server ended the connection
    }

    // The connection ends: half closed (the server reads what was sent and
    // closes) or dropped; either way the user is let go before the next.
    void End(bool half)
    {
        if (!m_client)
            return;
        auto& socket = static_cast<CDeviceTcpip&>(m_client->Device()).GetSocket();
        if (half) {
            ::shutdown(socket.Fd(), SHUT_WR);
            Answered("the connection's end", [&] { return m_client->WaitClosed(); });
        }
        m_client.reset();
        WaitGone();
    }

    bool IsOpen() const { return m_client != nullptr; }
    uint32_t Collector() const { return m_hCollector; }

    static Bytes Header(uint32_t id, uint32_t cbLength, uint32_t hAcp, uint32_t lparam)
    {
        kvn::ByteWriter w;
        AcpHeader{id, cbLength, hAcp, lparam}.Write(w);
        return w.take();
    }

private:
    void WaitGone()
    {
        const auto end = std::chrono::steady_clock::now() + kAnswerLimit;
        while (m_server.Listed(m_user.id)) {
            if (std::chrono::steady_clock::now() > end)
                Stalled("the user was not let go");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    uint32_t CollectorHandle()
    {
        svrcomtest::AcpReceived list;
        if (!m_client->WaitFor(ACP_MESSAGE_SESSIONLIST, &list))
            return 0;
        CAcpBuf* copy = CAcpBuf::CreateFromImage(nullptr, list.image, 1, CAcp::kAcpVersion);
        if (!copy)
            return 0;
        uint32_t h = 0, type = 0, found = 0;
        std::string name;
        for (uint32_t i = 0; static_cast<const CAcpSessionList*>(copy)->GetSession(i, h, name, type); ++i)
            if (name == "MSGCOLLECTOR")
                found = h;
        copy->Release();
        return found;
    }

    Server& m_server;
    FuzzUser m_user;
    std::unique_ptr<svrcomtest::AcpTestClient> m_client;
    uint32_t m_hCollector = 0;
};

// Reads the input front to back; past the end it gives zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool More() const { return m_at < m_size; }
    uint32_t Take(size_t n)
    {
        uint32_t v = 0;
        for (size_t k = 0; k < n && m_at < m_size; ++k, ++m_at)
            v |= static_cast<uint32_t>(m_data[m_at]) << (8 * k);
        return v;
    }
    Bytes Piece(size_t n)
    {
        n = std::min(n, m_size - m_at);
        Bytes out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<uint32_t> kIds = AcpClientIdList();
    Server& server = TheServer();
    Input in(data, size);
    Connection connection(server, kUsers[in.Take(1) % std::size(kUsers)]);
    connection.Open();
    int ends = 0;
    while (in.More()) {
        const uint32_t op = in.Take(1) % 16;
        if (!connection.IsOpen())
            connection.Open();
        if (op < 10) {
            connection.Send(in.Piece(in.Take(2) % 4096));
        } else if (op < 14) {
            const uint32_t id = kIds[in.Take(1) % kIds.size()];
            // The session handle: the collector, no session, the no-route
            // handle, the main thread's, or as the input says.
            const uint32_t kind = in.Take(1);
            const uint32_t request = in.Take(2);
            const uint32_t sessions[] = {connection.Collector(), 3000, 0x7FFF, ACP_HSESSION_NONE};
            const uint32_t hSession = kind < 4 * 48 ? sessions[kind % 4] : in.Take(2);
            const uint32_t lparam = in.Take(4);
            const Bytes body = in.Piece(in.Take(1) * 4);
            Bytes message = Connection::Header(id, static_cast<uint32_t>(24 + body.size()),
                                               CAcp::MakeAcpHandle(hSession, request), lparam);
            message.insert(message.end(), body.begin(), body.end());
            connection.Send(message);
        } else if (ends < kMaxEnds) {
            ++ends;
            connection.End(op == 14);
        }
    }
    connection.End(true);
    return 0;
}
