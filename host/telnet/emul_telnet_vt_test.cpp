// The VT telnet session against a real telnet server: Debian's inetutils
// telnetd, run inetd-style under socat on a free loopback port, with a login
// program of the test's own that prints a prompt and ends after one line.
// A relay of the test's own between the session and telnetd records what
// the session sends. Sessions are started by the host manager on the real
// VT plug-in; scripts' requests go through a double of the script side.
#include "host/telnet/emul_telnet_vt.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "config/host_cfg.h"
#include "config/host_comm_cfg.h"
#include "config/host_session_types.h"
#include "config/protocol_cfg.h"
#include "emul2/emul_fake_services.h"
#include "host/emul_host_session.h"
#include "host/emul_test_support.h"
#include "host/collector/mc_test_support.h"
#include "host/to_host_thread.h"
#include "platform/fake/manual_clock.h"
#include "platform/message_queue.h"
#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

// Leak reports the sanitizer is to skip: a host lookup on a session's
// thread may have the C library load a name-service module, and the error
// text of a failed load stays with the thread's dl state after it ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dlerror_run\n";
}

using hosttest::FakeClient;
using hosttest::Row;
using mctest::FreePort;
using mctest::kLoopback;
using mctest::kWaitMs;

namespace {

constexpr const char* kTelnetd = "/usr/sbin/telnetd";
constexpr uint32_t kScript = 31;
constexpr const char* kPrompt = "KVN-PROMPT> ";

// socat running telnetd for every connection on a loopback port.
class Telnetd {
public:
    Telnetd()
    {
        char folder[] = "/tmp/kvn_telnetd_XXXXXX";
        if (!::mkdtemp(folder))
            return;
        m_folder = folder;
        const std::string login = m_folder + "/login.sh";
        {
            std::ofstream out(login);
            // telnetd ends the connection as soon as the program exits,
            // dropping output it had not read yet: the answer is given
            // time to pass before the program ends.
            out << "#!/bin/sh\nprintf '" << kPrompt << "'\nread line\necho \"GOT $line\"\nsleep 2\n";
        }
        std::filesystem::permissions(login, std::filesystem::perms::owner_all);
        m_port = FreePort();
        const std::string listen =
            "TCP-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string exec = std::string("EXEC:'") + kTelnetd + " -h --exec-login=" + login + "',nofork";
        m_pid = ::fork();
        if (m_pid == 0) {
            ::setpgid(0, 0); // socat, telnetd and the login programs end together
            ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Telnetd()
    {
        if (m_pid > 0) {
            ::kill(-m_pid, SIGTERM);
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }
    // Waits (bounded) until socat listens, without connecting to it.
    bool WaitListening() const
    {
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", m_port);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < limit) {
            std::ifstream tcp("/proc/net/tcp");
            std::string line;
            while (std::getline(tcp, line)) {
                std::istringstream words(line);
                std::string slot, local, remote, state;
                words >> slot >> local >> remote >> state;
                if (local.size() > 5 && local.substr(local.size() - 5) == hex && state == "0A")
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    int Port() const { return m_port; }

private:
    std::string m_folder;
    int m_port = 0;
    pid_t m_pid = -1;
};

// Between the session and telnetd: records what the session sends and can
// send a line to telnetd itself. Takes connections one after another.
class Relay {
public:
    explicit Relay(int hostPort) : m_hostPort(hostPort)
    {
        EXPECT_EQ(m_listener.Listen(kLoopback, 0, 4), 0);
        m_thread = std::thread([this] { Run(); });
    }
    ~Relay()
    {
        m_listener.Cancel(false);
        {
            std::lock_guard lock(m_m);
            for (auto& link : m_links) {
                link->session->Cancel(true);
                link->host->Cancel(true);
            }
        }
        m_thread.join();
        for (auto& link : m_links)
            for (auto& t : link->threads)
                t.join();
    }
    int Port() const { return m_listener.LocalPort(); }
    std::string Sent()
    {
        std::lock_guard lock(m_m);
        return m_sent;
    }
    // What telnetd sent to the session.
    std::string Received()
    {
        std::lock_guard lock(m_m);
        return m_received;
    }
    // Sends to telnetd on the latest connection, as if the session typed it.
    void SendToHost(const std::string& text)
    {
        std::lock_guard lock(m_m);
        if (!m_links.empty())
            m_links.back()->host->Send(text.data(), text.size());
    }

private:
    struct Link {
        std::unique_ptr<kvn::TcpSocket> session;
        std::unique_ptr<kvn::TcpSocket> host;
        std::vector<std::thread> threads;
    };
    void Run()
    {
        for (;;) {
            auto link = std::make_unique<Link>();
            uint32_t peer = 0;
            if (m_listener.Accept(&link->session, &peer) != 0)
                return;
            link->host = std::make_unique<kvn::TcpSocket>();
            if (link->host->Create() != 0 || link->host->Connect(kLoopback, m_hostPort, 5000) != 0)
                continue;
            Link* raw = link.get();
            std::lock_guard lock(m_m);
            raw->threads.emplace_back([this, raw] { Pump(*raw->session, *raw->host, true); });
            raw->threads.emplace_back([this, raw] { Pump(*raw->host, *raw->session, false); });
            m_links.push_back(std::move(link));
        }
    }
    void Pump(kvn::TcpSocket& from, kvn::TcpSocket& to, bool record)
    {
        char buffer[4096];
        for (;;) {
            const kvn::IoResult r = from.Receive(buffer, sizeof buffer);
            if (r.error != 0 || r.bytes == 0)
                break;
            {
                std::lock_guard lock(m_m);
                (record ? m_sent : m_received).append(buffer, r.bytes);
            }
            size_t sent = 0;
            while (sent < r.bytes) {
                const kvn::IoResult w = to.Send(buffer + sent, r.bytes - sent);
                if (w.error != 0 || w.bytes == 0)
                    break;
                sent += w.bytes;
            }
        }
        to.Cancel(true); // the other side sees the end
    }

    int m_hostPort;
    kvn::TcpSocket m_listener;
    std::thread m_thread;
    std::mutex m_m;
    std::vector<std::unique_ptr<Link>> m_links;
    std::string m_sent;
    std::string m_received;
};

// The server around the host manager, the script side and a trap handler
// that lets the test see every published screen.
class ServerDouble : public IHostMgrLinks, public IEmulRouter, public IEmulTrapHandler {
public:
    struct Answer {
        CTelnetInfo* request;
        int result;
        std::string reply;
    };
    bool PostAcpMessage(uint32_t destination, uint32_t id, uintptr_t wParam, intptr_t lParam) override
    {
        if (destination == HOSTMGR_DEST_HOST)
            return kvn::PostToThread(hostThread, id, wParam, lParam);
        if (id == ACP_TRAPMGR_BINDEMUL)
            return kvn::PostToThread(hostThread, ACP_EMUL_BINDTRAPHANDLER, wParam,
                                     reinterpret_cast<intptr_t>(static_cast<IEmulTrapHandler*>(this)));
        if (id == ACP_CLIHNDLR_DETACHEMUL) // the connection lets the session go
            return kvn::PostToThread(hostThread, ACP_EMUL_DETACHEMULNOTIFY, static_cast<uintptr_t>(lParam),
                                     EMUL_PART_CLIENT);
        std::lock_guard lock(m);
        if (id == ACP_SVRMGR_INITNOTIFY)
            startAnswers.push_back(lParam);
        if (id == ACP_SVRMGR_SHUTNOTIFY)
            ended = true;
        cv.notify_all();
        return true;
    }
    void LogServerMessage(uint32_t) override {}
    bool IsUserMgrRunning() override { return false; }
    void AddSessionLock(const std::string&) override {}
    bool PostAcpMessageToRexx(uintptr_t, uint32_t, uintptr_t, intptr_t) override { return false; }
    std::string GetScriptName(uintptr_t) override { return {}; }
    bool DisableSessionLock(const std::string&) override { return true; }
    bool RemoveSessionLock(const std::string&) override { return true; }
    void LogClientMessage(IEmulClient*, uint32_t number, const std::string& insert) override
    {
        std::lock_guard lock(m);
        clientMessages.push_back(std::to_string(number) + " " + insert);
        cv.notify_all();
    }
    void ShowMessageBox(const std::string&) override {}
    bool PostAcpMessageToScript(uint32_t scriptId, uint32_t messageId, uintptr_t wParam, intptr_t) override
    {
        if (scriptId != kScript || messageId != ACP_REXX_TELNETOPERATIONNOTIFY)
            return false;
        auto* request = reinterpret_cast<CTelnetInfo*>(wParam);
        std::lock_guard lock(m);
        answers.push_back({request, request->m_nResult, request->m_strReply});
        cv.notify_all();
        return true;
    }

    bool ScanningEnabled() override { return false; }
    bool ClearWaitForEmul(bool) override
    {
        std::lock_guard lock(m);
        cv.notify_all();
        return true;
    }
    bool PostAcpMessageToTrapHandler(uint32_t id, uintptr_t session, intptr_t) override
    {
        if (id == ACP_TRAPHANDLER_DETACHEMUL)
            kvn::PostToThread(hostThread, ACP_EMUL_DETACHTRAPHANDLER, session, 0);
        return true;
    }

    // Waits (at most kWaitMs) until pred holds; it is tried again after
    // every post, answer and published screen, and every 50 ms.
    template <class Pred>
    bool WaitUntil(Pred pred)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::unique_lock lock(m);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            cv.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }
    // The same for a condition that asks the session: it is tried without
    // this double's lock, which the session's threads take while they hold
    // their own locks.
    template <class Pred>
    bool WaitOutside(Pred pred)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= limit)
                return false;
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(50));
        }
        return true;
    }

    kvn::ThreadId hostThread = 0;
    std::mutex m;
    std::condition_variable cv;
    std::vector<intptr_t> startAnswers;
    std::vector<std::string> clientMessages;
    std::vector<Answer> answers;
    bool ended = false;
};

std::string Screen(CEmul& session)
{
    std::string all;
    for (int row = 0; row < session.m_nCells / LINE_LEN - 1; ++row)
        all += Row(session, row);
    return all;
}

// The telnet operations a fake client was sent ("op:echo").
std::vector<std::string> TelnetMessages(FakeClient& client)
{
    std::vector<std::string> ops;
    std::lock_guard lock(client.m);
    for (auto& [id, message] : client.queued) {
        if (id != ACP_MESSAGE_TELNETOPERATION)
            continue;
        auto* op = static_cast<CAcpTelnetOperation*>(message);
        ops.push_back(std::to_string(op->GetOperation()) + ":" + std::to_string(op->GetFlag()));
    }
    return ops;
}

// The first values of the failed-connect notices a fake client was sent:
// the system error numbers the connects met.
std::vector<uint32_t> FailedConnectErrors(FakeClient& client)
{
    std::vector<uint32_t> errors;
    std::lock_guard lock(client.m);
    for (auto& [id, message] : client.queued) {
        if (id != ACP_MESSAGE_TELNETOPERATION)
            continue;
        auto* op = static_cast<CAcpTelnetOperation*>(message);
        if (op->GetOperation() == KV_TELNET_CONNECTFAILED)
            errors.push_back(op->GetFirstValue());
    }
    return errors;
}

bool Has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool Contains(const std::string& bytes, const std::string& part)
{
    return bytes.find(part) != std::string::npos;
}

CHostCfg TelnetHost(const std::string& hostName, int port, bool echo)
{
    CHostCfg host;
    host.m_strName = "UNIX1";
    host.m_bEnabled = true;
    auto protocol = std::make_unique<CProtocolVtCfg>();
    protocol->m_eSessionType = HOST_TYPE_VT220;
    auto comm = std::make_unique<CHostCommTelnetClientCfg>();
    comm->m_eType = HOST_COMM_TELNET_CLIENT;
    comm->m_strHostAddress = hostName;
    comm->m_nPort = static_cast<uint32_t>(port);
    comm->m_bLocalEcho = echo;
    protocol->m_pCommCfg = std::move(comm);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

class TelnetVtSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access(kTelnetd, X_OK) != 0)
            GTEST_SKIP() << kTelnetd << " is not installed (scripts/install-deps installs it)";
        CToHostThread::s_nStartDelayMs = 0;
    }
    void TearDown() override
    {
        CToHostThread::s_nStartDelayMs = 500;
        if (m_started)
            EXPECT_TRUE(StopManager());
        m_client.Drain();
    }

    // The host manager with the telnet starter and one telnet host session;
    // returns the session.
    // clock: the clock of the session's timers (the steady clock when null).
    CEmulTelnetVt* StartManager(const CHostCfg& host, kvn::Clock* clock = nullptr)
    {
        EXPECT_TRUE(m_hosts.AddHost(0, host));
        m_mgr.SetSessionStarter(HOST_COMM_TELNET_CLIENT,
                                MakeTelnetSessionStarter(CEmulContext{&m_loader, &m_server, clock}));
        EXPECT_TRUE(m_mgr.Init());
        m_server.hostThread = m_mgr.GetThread()->GetThreadId();
        m_mgrQueue = m_mgr.GetThread()->GetQueueHandle();
        m_started = true;
        EXPECT_TRUE(kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_INITSYSTEM));
        EXPECT_TRUE(m_server.WaitUntil([&] { return !m_server.startAnswers.empty(); }));
        std::shared_ptr<IHostSession> held = m_mgr.GetEmulPointer("unix1");
        if (!held)
            return nullptr;
        return &dynamic_cast<CEmulTelnetVt&>(dynamic_cast<CEmulHostSession&>(*held).GetEmul());
    }
    // Deselects the test's client (if bound), stops the manager; true when
    // its thread has ended.
    bool StopManager()
    {
        m_started = false;
        // What the client holds comes from the session's pools, which go
        // with the session.
        m_client.Drain();
        if (m_session && m_bound) {
            m_session->DeselectSession(9, &m_client);
            m_session->PostAcpMessageToHost(
                AcpPack<CToHostThread, ACP_TOHOST_QUEUEPURGENOTIFY>(0u, static_cast<IEmulClient*>(&m_client)));
            m_bound = false;
        }
        return kvn::PostToThread(m_server.hostThread, ACP_HOSTMGR_SHUTSYSTEM) &&
               m_server.WaitUntil([&] { return m_server.ended; }) && m_mgrQueue->waitEnded(kWaitMs);
    }
    // Binds the test's client as a connection would.
    void Bind()
    {
        auto request = std::make_unique<CEmulSelectRequest>();
        request->pHandler = &m_client;
        request->hAcp = static_cast<uint32_t>(m_session->m_nSessionHandle);
        m_session->SelectSession(std::move(request));
        kvn::PostToThread(m_server.hostThread, ACP_EMUL_BINDEMULNOTIFY, reinterpret_cast<uintptr_t>(m_session),
                          reinterpret_cast<intptr_t>(static_cast<CEmulBinder*>(&m_client)));
        m_bound = true;
        EXPECT_TRUE(m_server.WaitOutside([&] { return m_session->GetBoundClients() == 1; }));
    }
    // A script's request, handed to the session's to-host thread.
    CTelnetInfo* Request(int operation, const std::string& host, int port)
    {
        auto* request = new CTelnetInfo;
        request->m_nOperation = operation;
        request->m_nOrigin = TELNET_ORIGIN_REXX;
        request->m_nRequester = kScript;
        request->m_pSession = m_session;
        request->m_strHostName = host;
        request->m_nPort = port;
        m_session->AddTelnetInfo(request);
        EXPECT_TRUE(m_mgr.TelnetOperation(m_session, request));
        return request;
    }
    // Waits for the script's answer to the request and removes it as the
    // script does; -1 when none came.
    int AnswerOf(CTelnetInfo* request)
    {
        // The answer is taken off the list: once the request is removed, a
        // later request may be made at the same address.
        int result = -1;
        const bool came = m_server.WaitUntil([&] {
            for (auto it = m_server.answers.begin(); it != m_server.answers.end(); ++it)
                if (it->request == request) {
                    result = it->result;
                    m_server.answers.erase(it);
                    return true;
                }
            return false;
        });
        if (came)
            m_session->RemoveTelnetInfo(request);
        return came ? result : -1;
    }
    int AnswerCount(CTelnetInfo* request)
    {
        std::lock_guard lock(m_server.m);
        return static_cast<int>(std::count_if(m_server.answers.begin(), m_server.answers.end(),
                                              [&](const auto& a) { return a.request == request; }));
    }
    bool WaitForScreen(const std::string& text)
    {
        return m_server.WaitOutside([&] { return Contains(Screen(*m_session), text); });
    }

    FakeClient m_client{"oper1"}; // outlives the session
    // A session's clock when the test holds time still. The session's
    // to-host thread leaves the clock as its very last step, after the
    // manager has heard of its end: the clock lives as long as the program.
    static kvn::ManualClock& HeldClock()
    {
        static kvn::ManualClock* const clock = new kvn::ManualClock;
        return *clock;
    }
    kvn::ManualClock& m_clock = HeldClock();
    CFakeEmulProfile m_emulProfile;
    CFakeEmulOs m_emulOs;
    CEmul2Loader m_loader{KVN_PLUGIN_DIR, nullptr, &m_emulProfile, &m_emulOs};
    CConfiguredHosts m_hosts;
    ServerDouble m_server;
    CHostMgr m_mgr{m_server};
    std::shared_ptr<kvn::MessageQueue> m_mgrQueue;
    CEmulTelnetVt* m_session = nullptr;
    bool m_started = false;
    bool m_bound = false;
};

// The host manager's connect at start, with echo on: telnetd's negotiation
// is answered (terminal type, window size), the connect is answered, the
// prompt reaches the cells; when the login program ends, telnetd closes and
// the bound client is told, the screen blanked.
TEST_F(TelnetVtSessionTest, ConnectAtStartNegotiatesShowsThePromptAndSeesTheHostClose)
{
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.WaitListening());
    Relay relay(telnetd.Port());
    m_session = StartManager(TelnetHost("127.0.0.1", relay.Port(), true));
    ASSERT_NE(m_session, nullptr);
    EXPECT_EQ(m_server.startAnswers, std::vector<intptr_t>{1});

    ASSERT_TRUE(WaitForScreen(kPrompt)) << Screen(*m_session);
    EXPECT_TRUE(m_session->IsHostConnected());
    EXPECT_TRUE(m_server.WaitOutside([&] { return m_session->GetPendingCount() == 0; })); // the connect was answered
    EXPECT_EQ(m_session->GetEchoSetting(), 1);
    const std::string sent = relay.Sent();
    EXPECT_TRUE(Contains(sent, "\xFF\xFB\x18")) << "IAC WILL TERMINAL-TYPE";
    EXPECT_TRUE(Contains(sent, std::string("\xFF\xFA\x18\x00", 4) + "DEC-VT220\xFF\xF0"));
    EXPECT_TRUE(Contains(sent, std::string("\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0", 9)));

    Bind();
    relay.SendToHost("bye\r\n");
    ASSERT_TRUE(m_server.WaitOutside([&] { return Has(TelnetMessages(m_client), "5:1"); }));
    EXPECT_TRUE(m_server.WaitOutside([&] { return Screen(*m_session) == std::string(24 * LINE_LEN, ' '); }))
        << Screen(*m_session);
    EXPECT_FALSE(m_session->IsHostConnected());
    EXPECT_TRUE(m_session->WasDisconnected());
}

// The connection's echo flag decides whether telnetd echoes what is typed:
// with it the session asks DO ECHO and the typed line shows beside the
// prompt; without it DONT ECHO, and only the program's answer shows. Either
// way every key reaches the host.
class TelnetVtEchoTest : public TelnetVtSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TelnetVtEchoTest, TypedKeysReachTheHostAndAreEchoedOnlyWithTheEchoFlag)
{
    const bool echo = GetParam();
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.WaitListening());
    Relay relay(telnetd.Port());
    m_session = StartManager(TelnetHost("127.0.0.1", relay.Port(), echo));
    ASSERT_NE(m_session, nullptr);
    ASSERT_TRUE(WaitForScreen(kPrompt)) << Screen(*m_session);
    EXPECT_EQ(m_session->GetEchoSetting(), echo ? 1 : 0);
    const std::string asked = relay.Sent();
    EXPECT_EQ(Contains(asked, "\xFF\xFD\x01"), echo) << "IAC DO ECHO";
    EXPECT_EQ(Contains(asked, "\xFF\xFE\x01"), !echo) << "IAC DONT ECHO";

    // telnetd may still be negotiating after the prompt shows (it sets the
    // terminal's modes then, which can drop what was typed meanwhile), so
    // the keys wait until the host has gone quiet, as a person would.
    for (size_t seen = 0, tries = 0; tries < 20; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const size_t now = relay.Received().size();
        if (now == seen)
            break;
        seen = now;
    }
    // Keys as a console sends them: characters, then the new-line key.
    for (const char c : std::string("hello"))
        ASSERT_TRUE(m_session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(0u, c)));
    ASSERT_TRUE(m_session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(0u, 0xE086)));
    // The login program answers and ends (the screen then blanks): its
    // bytes are read where they passed.
    ASSERT_TRUE(m_server.WaitOutside([&] { return Contains(relay.Received(), "GOT hello"); }))
        << relay.Received();
    const std::string received = relay.Received();
    const std::string beforeAnswer = received.substr(0, received.find("GOT hello"));
    // The echo follows the prompt, maybe after telnetd's last negotiation.
    const size_t prompt = beforeAnswer.find(kPrompt);
    ASSERT_NE(prompt, std::string::npos) << received;
    EXPECT_EQ(beforeAnswer.find("hello", prompt) != std::string::npos, echo) << received;
}

INSTANTIATE_TEST_SUITE_P(EchoFlag, TelnetVtEchoTest, ::testing::Bool());

// An operator's disconnect while connected is answered once the connection
// is down; a new connect on the same device reaches telnetd again.
TEST_F(TelnetVtSessionTest, DisconnectThenConnectAgain)
{
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.WaitListening());
    Relay relay(telnetd.Port());
    m_session = StartManager(TelnetHost("", 0, false)); // no host name: connected by requests
    ASSERT_NE(m_session, nullptr);
    EXPECT_EQ(m_session->GetDevice(), nullptr);
    Bind();

    CTelnetInfo* connect = Request(TELNET_OP_CONNECT, "127.0.0.1", relay.Port());
    EXPECT_EQ(AnswerOf(connect), 0);
    ASSERT_TRUE(WaitForScreen(kPrompt));
    EXPECT_TRUE(Has(TelnetMessages(m_client), "1:0"));

    CTelnetInfo* disconnect = Request(TELNET_OP_DISCONNECT, "", 0);
    EXPECT_EQ(AnswerOf(disconnect), 0);
    EXPECT_FALSE(m_session->IsHostConnected());
    EXPECT_TRUE(Has(TelnetMessages(m_client), "5:0"));

    CTelnetInfo* again = Request(TELNET_OP_CONNECT, "127.0.0.1", relay.Port());
    EXPECT_EQ(AnswerOf(again), 0);
    EXPECT_TRUE(m_session->IsHostConnected());
    EXPECT_TRUE(WaitForScreen(kPrompt)) << Screen(*m_session);
}

// A refused port: the request carries 10061, the client is told the connect
// failed, with that system error number, and gets message 30600.
TEST_F(TelnetVtSessionTest, RefusedConnect)
{
    m_session = StartManager(TelnetHost("", 0, false));
    ASSERT_NE(m_session, nullptr);
    Bind();
    const int closedPort = FreePort();
    CTelnetInfo* connect = Request(TELNET_OP_CONNECT, "127.0.0.1", closedPort);
    EXPECT_EQ(AnswerOf(connect), 10061);
    EXPECT_TRUE(Has(TelnetMessages(m_client), "2:0"));
    EXPECT_EQ(FailedConnectErrors(m_client), std::vector<uint32_t>{10061});
    std::lock_guard lock(m_server.m);
    EXPECT_EQ(m_server.clientMessages, std::vector<std::string>{"30600 127.0.0.1"});
}

// A connect that cannot complete (a listen queue that is full) ends at the
// limit with 10060 and message 30600, and is answered exactly once.
TEST_F(TelnetVtSessionTest, ConnectThatCannotCompleteIsAnsweredOnceAtTheLimit)
{
    kvn::TcpSocket listener;
    ASSERT_EQ(listener.Listen(kLoopback, 0, 0), 0);
    kvn::TcpSocket filler;
    ASSERT_EQ(filler.Create(), 0);
    ASSERT_EQ(filler.Connect(kLoopback, listener.LocalPort(), 5000), 0);

    m_session = StartManager(TelnetHost("", 0, false));
    ASSERT_NE(m_session, nullptr);
    Bind();
    m_session->SetConnectLimit(300);
    CTelnetInfo* connect = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    const int result = AnswerOf(connect);
    if (result == 0)
        GTEST_SKIP() << "this system completed the connect although the listen queue was full";
    EXPECT_EQ(result, 10060);
    // A later request is carried out after anything the connect could still
    // have caused on the to-host thread.
    CTelnetInfo* status = Request(TELNET_OP_STATUS, "", 0);
    EXPECT_EQ(AnswerOf(status), 0);
    EXPECT_EQ(AnswerCount(connect), 0); // none besides the one taken above
    EXPECT_TRUE(Has(TelnetMessages(m_client), "2:0"));
    EXPECT_EQ(FailedConnectErrors(m_client), std::vector<uint32_t>{10060});
    std::lock_guard lock(m_server.m);
    EXPECT_EQ(m_server.clientMessages, std::vector<std::string>{"30600 127.0.0.1"});
}

// Connects to a host that never answers (a listener whose queue is full)
// hold neither the keys nor the requests behind them: each newer connect or
// disconnect replaces the one in progress, which is answered with result 4
// and a failed-connect notice; keys typed meanwhile reach the host of the
// connect that stands. The limit runs on the session's clock, which stays
// still until the test moves it: a connect that held the to-host thread
// would hold it until the test's hang guard.
TEST_F(TelnetVtSessionTest, ConnectsToAHostThatDoesNotAnswerAreReplacedAndHoldNothing)
{
    kvn::TcpSocket listener;
    ASSERT_EQ(listener.Listen(kLoopback, 0, 0), 0);
    kvn::TcpSocket filler;
    ASSERT_EQ(filler.Create(), 0);
    ASSERT_EQ(filler.Connect(kLoopback, listener.LocalPort(), 5000), 0);
    Telnetd telnetd;
    ASSERT_TRUE(telnetd.WaitListening());
    Relay relay(telnetd.Port());

    m_session = StartManager(TelnetHost("", 0, false), &m_clock);
    ASSERT_NE(m_session, nullptr);
    Bind();
    constexpr int kLimitMs = 60 * 60 * 1000;
    m_session->SetConnectLimit(kLimitMs);
    const auto failedNotices = [&] {
        const std::vector<std::string> ops = TelnetMessages(m_client);
        return std::count(ops.begin(), ops.end(), "2:0");
    };

    CTelnetInfo* first = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    CTelnetInfo* second = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    CTelnetInfo* third = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    const int firstResult = AnswerOf(first);
    if (firstResult == 0)
        GTEST_SKIP() << "this system completed the connect although the listen queue was full";
    EXPECT_EQ(firstResult, TELNET_RESULT_FAILED);
    EXPECT_EQ(AnswerOf(second), TELNET_RESULT_FAILED);
    // Keys while no host is connected hold nothing.
    for (const char c : std::string("lost"))
        ASSERT_TRUE(m_session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(0u, c)));
    CTelnetInfo* reconnect = Request(TELNET_OP_CONNECT, "127.0.0.1", relay.Port());
    EXPECT_EQ(AnswerOf(third), TELNET_RESULT_FAILED);
    EXPECT_EQ(AnswerOf(reconnect), 0);
    EXPECT_TRUE(m_session->IsHostConnected());
    for (const char c : std::string("hello"))
        ASSERT_TRUE(m_session->PostAcpMessageToHost(AcpPack<CToHostThread, ACP_INPUT_KEYSTROKE>(0u, c)));
    EXPECT_TRUE(m_server.WaitOutside([&] { return Contains(relay.Sent(), "hello"); })) << relay.Sent();
    EXPECT_TRUE(m_server.WaitOutside([&] { return failedNotices() == 3; })) << failedNotices();

    // A disconnect replaces a connect in progress too.
    CTelnetInfo* down = Request(TELNET_OP_DISCONNECT, "", 0);
    EXPECT_EQ(AnswerOf(down), 0);
    CTelnetInfo* hanging = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    CTelnetInfo* stop = Request(TELNET_OP_DISCONNECT, "", 0);
    EXPECT_EQ(AnswerOf(hanging), TELNET_RESULT_FAILED);
    EXPECT_EQ(AnswerOf(stop), 0);

    // The limit: a connect still unanswered when the session's clock has
    // moved that far fails as timed out, with message 30600.
    CTelnetInfo* late = Request(TELNET_OP_CONNECT, "127.0.0.1", listener.LocalPort());
    CTelnetInfo* status = Request(TELNET_OP_STATUS, "", 0);
    EXPECT_EQ(AnswerOf(status), 0); // the connect has started
    EXPECT_EQ(AnswerCount(late), 0);
    m_clock.advance(std::chrono::milliseconds(kLimitMs));
    EXPECT_EQ(AnswerOf(late), 10060);
    EXPECT_TRUE(m_server.WaitOutside([&] { return failedNotices() == 5; })) << failedNotices();
    // Replaced connects met no system error; the one at the limit timed out.
    EXPECT_EQ(FailedConnectErrors(m_client), (std::vector<uint32_t>{0, 0, 0, 0, 10060}));
    std::lock_guard lock(m_server.m);
    EXPECT_EQ(m_server.clientMessages, std::vector<std::string>{"30600 127.0.0.1"});
}

} // namespace
