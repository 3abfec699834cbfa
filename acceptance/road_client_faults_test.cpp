// Faults on the client's side, with the client's main window and client
// manager in this process (offscreen) and two installed kvservers, ALPHA and
// BRAVO, each in its own base and pipe folders:
// - kvclient programs killed (SIGKILL) at BRAVO's logon prompt and while a
//   script's prompt waits on them leave the server serving: the script gets
//   the cancelled answer (an empty text) and a new logon works;
// - BRAVO killed while its Message Collector console takes a stream of
//   updates: the lost-link box names BRAVO, that link and its console end,
//   and ALPHA's console still shows new lines;
// - fake servers on loopback speak the connect and logon exchange, then one
//   sends a header no message can have (cut off as a lost link) and one
//   stops in the middle of a message (the client stays responsive, and the
//   operator's Disconnect ends that link).
#include "acceptance/installed_server.h"
#include "acceptance/road_common.h"
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_logon.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "log/log_test_dir.h"
#include "platform/bytes.h"
#include "platform/message_queue.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace acceptance {
namespace {

using acceptance::FillMark;
using acceptance::NoChildLeft;
using acceptance::Occurrences;

namespace fs = std::filesystem;

constexpr const char* kAdminPassword = "Fault-Road-29";

// The script BRAVO runs at its start: once the collector shows the line it
// waits for, it asks the operators and writes what the prompt returned.
// %RESULTS% and %SESSION% are filled in by the test.
constexpr char kPromptScript[] = R"(/* ask the operators once the line comes */
results = '%RESULTS%'
call report 'select', KVN_SELECT('%SESSION%')
h = KVN_SET_TRAP('ASK-THE-OPERATOR', 0, 1919, 0, 40)
call report 'armed', h
text = ''
do 24 while text = ''
  text = KVN_CHECK_TRAP(h, 5000)
end
call report 'trapped', strip(text)
answer = KVN_PROMPT('Go on with the night run?', 120, 'Operator')
call report 'answer', '['answer']'
exit 0

report: procedure expose results
  parse arg what, value
  call lineout results, what'='value
  call lineout results
  return
)";

// How long the road waits for the server or a peer to act.
constexpr std::chrono::seconds kWait{60};

// A connected loopback socket to the port; -1 when none.
int ConnectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// One line to a Message Collector (one connection a line: one receive is
// one message); false when the collector does not take it.
bool SendCollectorLine(int port, const std::string& line)
{
    const int fd = ConnectLoopback(port);
    if (fd < 0)
        return false;
    const bool sent = SendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size());
    ::close(fd);
    return sent;
}

// Feeds numbered lines to a collector on a thread of its own, one every few
// milliseconds, until stopped; lines the collector no longer takes are
// dropped.
class CollectorFeed {
public:
    CollectorFeed(int port, std::string prefix) : m_port(port), m_prefix(std::move(prefix)) {}
    ~CollectorFeed() { Stop(); }
    void Start()
    {
        m_thread = std::thread([this] {
            for (int n = 1; !m_stop.load(); ++n) {
                char number[16];
                std::snprintf(number, sizeof number, "%05d", n);
                if (SendCollectorLine(m_port, m_prefix + number))
                    ++m_sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    int Sent() const { return m_sent.load(); }

private:
    int m_port;
    std::string m_prefix;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

// A kvserver installed by scripts/install-base into a base folder of its
// own (its runtime folder, where the local pipe lives, inside it), with the
// starter configuration under the server name given.
class ServerTree {
public:
    explicit ServerTree(const std::string& tag) : m_server(TemporaryBase("kvn-client-faults-" + tag))
    {
        m_collector = kvntest::FreePort();
        m_port = kvntest::FreePort({m_collector});
    }
    ServerTree(const ServerTree&) = delete;
    ServerTree& operator=(const ServerTree&) = delete;

    // The configuration (named), a start script when given, the
    // installation and the launch; empty or the reason.
    std::string Launch(const std::string& name, const std::string& autoexec = {})
    {
        std::string error;
        if (!kvn::WriteStarterConfiguration((Base() / "config").string(), kAdminPassword,
                                            static_cast<uint32_t>(m_collector), error,
                                            static_cast<uint32_t>(m_port)))
            return error;
        if (!kvn::NameStarterServer((Base() / "config").string(), name, error))
            return error;
        // The road reads the lines of connections before their logon, each
        // counted in its source's strangers' budget.
        std::ofstream(Base() / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nSTRANGER_LOG_LINES 1000000\nSTRANGER_LOG_LINES_PER_ADDRESS 1000000\n";
        // The interpreter keeps a few blocks to the process's end.
        error = m_server.Install("leak:libregina\n");
        if (!error.empty())
            return error;
        if (!autoexec.empty())
            std::ofstream(Base() / "scripts" / "autoexec.rex") << autoexec;
        return m_server.Launch();
    }

    // Waits for the start to complete; empty or the reason.
    std::string WaitStarted() const
    {
        if (std::string error = m_server.WaitStarted(); !error.empty())
            return error;
        if (!WaitForLog("Message Collector Log Initialization", std::chrono::seconds(30), "msgclect.log"))
            return "the collector did not start:" + Tail();
        return {};
    }

    // SIGKILL: the server ends without a word to its clients.
    void Kill() { m_server.Kill(); }

    // The ordered stop: the exit status, -1 when it had to be killed.
    int Stop() { return m_server.Stop(); }

    std::string Log(const std::string& name = "kvserver.log") const { return m_server.Log(name); }
    bool WaitForLog(const std::string& text, std::chrono::seconds limit = kWait,
                    const std::string& name = "kvserver.log") const
    {
        return m_server.WaitForLog(text, limit, name);
    }
    // Waits until the log holds the text more than `before` times.
    bool WaitForCount(const std::string& text, size_t before, std::chrono::seconds limit = kWait)
    {
        return m_server.WaitForCount(text, before, limit);
    }
    std::string Tail() const { return m_server.Tail(); }
    // The names of the files under logs/ that hold the text.
    std::vector<std::string> LogsHolding(const std::string& text) const
    {
        std::vector<std::string> holding;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(Base() / "logs", ec))
            if (entry.is_regular_file() && kvntest::ReadWholeFile(entry.path()).find(text) != std::string::npos)
                holding.push_back(entry.path().filename().string());
        return holding;
    }

    const fs::path& Base() const { return m_server.Base(); }
    int Port() const { return m_port; }
    int CollectorPort() const { return m_collector; }

private:
    InstalledServer m_server;
    int m_collector = 0;
    int m_port = 0;
};

// The kvclient program in a folder of its own (its key store, runtime
// folder and logs there), started with switches and killed by the test.
class ClientProgram {
public:
    explicit ClientProgram(const fs::path& base) : m_base(base)
    {
        for (const char* sub : {"bin", "config", "logs", "temp", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\nleak:_dlerror_run\n";
        fs::copy_file(KVCLIENT_PATH, m_base / "bin" / "kvclient", fs::copy_options::overwrite_existing);
    }
    ~ClientProgram() { kvntest::KillProgram(m_pid); }

    // Starts kvclient with the switches (and the password in its variable
    // when given); false when it could not be started.
    bool Start(const std::vector<std::string>& switches, const std::string& password = {})
    {
        std::vector<std::string> argvText = {(m_base / "bin" / "kvclient").string()};
        argvText.insert(argvText.end(), switches.begin(), switches.end());
        std::vector<std::string> envText = kvntest::BaseTreeEnvironment(m_base);
        envText.push_back("QT_QPA_PLATFORM=offscreen");
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            envText.push_back(std::string(name) + "=" + (::getenv(name) ? ::getenv(name) : ""));
        if (!password.empty())
            envText.push_back(std::string(CClientCommandLine::kPasswordVariable) + "=" + password);
        std::vector<char*> argv;
        for (auto& a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string dir = (m_base / "bin").string();
        const std::string out = (m_base / "stdout").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::chdir(dir.c_str()) != 0)
                ::_exit(126);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return m_pid > 0;
    }

    // SIGKILL, then the child is reaped; how it ended (128 + 9 when the
    // kill ended it).
    int Kill()
    {
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, SIGKILL);
        return kvntest::WaitExit(m_pid, std::chrono::seconds(30));
    }
    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
    std::string Log() const
    {
        return kvntest::ReadWholeFile(m_base / "logs" / "kvclient.log") + kvntest::ReadWholeFile(m_base / "stdout");
    }

private:
    fs::path m_base;
    pid_t m_pid = 0;
};

// A server that is not one: it speaks the connect and logon exchange on a
// loopback port (accepting any user), drains what the client sends, and on
// the test's word sends bytes of its choosing (a broken header, a message
// cut short). It runs on a thread of its own; the test reads its state
// through atomics only.
class FakeServer {
public:
    explicit FakeServer(std::string trueName) : m_trueName(std::move(trueName))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 1) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeServer()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            ::close(m_listen);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int Port() const { return m_port; }
    // The bytes to send next (once); set before the thread looks again.
    void SendOnce(std::vector<uint8_t> bytes)
    {
        m_pending = std::move(bytes);
        m_send.store(true);
    }
    bool Sent() const { return m_sent.load(); }
    bool LoggedOn() const { return m_loggedOn.load(); }
    // The client closed the connection.
    bool Closed() const { return m_closed.load(); }

    // A header: msgid, cbLength, hAcp, lparam (the first and last words 0).
    static std::vector<uint8_t> Header(uint32_t msgid, uint32_t length, uint32_t hAcp, uint32_t lparam)
    {
        kvn::ByteWriter out;
        for (uint32_t word : {0u, msgid, length, hAcp, lparam, 0u})
            out.u32le(word);
        return out.take();
    }

private:
    static uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset)
    {
        kvn::ByteReader in(std::span<const uint8_t>(bytes).subspan(offset, 4));
        return in.u32le();
    }

    bool SendMessage(int fd, CAcpBuf* message)
    {
        if (!message)
            return false;
        std::vector<uint8_t> wire;
        const bool built = message->BuildWireImage(wire, CAcp::kAcpVersion, false);
        message->Release();
        return built && SendAll(fd, wire.data(), wire.size());
    }

    // Answers the connect and logon requests; everything else is drained.
    bool Answer(int fd, uint32_t msgid, uint32_t hAcp)
    {
        if (msgid == ACP_REQUEST_CONNECTCLIENT)
            return SendMessage(fd, CAcpConnectResponse::Create(hAcp, ACP_CONNECT_ACCEPTED, "", m_trueName,
                                                               CAcpConnectResponse::MakeProductVersion("1, 0, 0, 0")));
        if (msgid == ACP_REQUEST_LOGINCLIENT) {
            const bool sent = SendMessage(fd, CAcpLoginResponse::Create(hAcp, KV_AUTHORIZED_NODIALBACK, "", 0, 7));
            m_loggedOn.store(sent);
            return sent;
        }
        return true;
    }

    void Run()
    {
        int fd = -1;
        while (fd < 0 && !m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (fd < 0)
            return;
        std::vector<uint8_t> in;
        bool open = SendMessage(fd, CreateAcpConnectReady(AcpLinkKind::TcpIp, false));
        while (open && !m_stop.load()) {
            if (m_send.load() && !m_sent.load()) {
                open = SendAll(fd, m_pending.data(), m_pending.size());
                m_sent.store(true);
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            uint8_t buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                m_closed.store(true);
                break;
            }
            in.insert(in.end(), buffer, buffer + n);
            while (open && in.size() >= CAcpBuf::kHeaderSize) {
                const uint32_t length = WordAt(in, 8);
                if (length < CAcpBuf::kHeaderSize || length > 100000) {
                    open = false; // not a client this server can follow
                    break;
                }
                if (in.size() < length)
                    break;
                open = Answer(fd, WordAt(in, 4), WordAt(in, 12));
                in.erase(in.begin(), in.begin() + length);
            }
        }
        ::close(fd);
    }

    std::string m_trueName;
    int m_listen = -1;
    int m_port = 0;
    std::vector<uint8_t> m_pending;
    std::atomic<bool> m_send{false};
    std::atomic<bool> m_sent{false};
    std::atomic<bool> m_loggedOn{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ClientFaultsRoad : public LogDirTest, protected ClientWindowHarness {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        StartConsoles();
    }

    void TearDown() override
    {
        StopClient();
        EndConsoles();
        LogDirTest::TearDown();
    }

    void AddServer(const std::string& name, int port)
    {
        ClientWindowHarness::AddServer(name, LoopbackConnection(port));
    }

    // The window and the client manager for the servers added.
    void StartClient() { ClientWindowHarness::StartClient((m_root / "kvclient.ini").string()); }

    // The links end first, taking their consoles with them; then the
    // manager's thread, the window and the queue.
    void StopClient()
    {
        ClientWindowHarness::StopClient([&] { return ConsolesGone(); });
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }
    CServerDescriptor& Server(const std::string& name) { return *m_config.FindServerByName(name); }

    // Connect, then the logon through the prompt as an operator gives it;
    // true once the server is logged on and its box answered.
    bool LogOn(const std::string& name, const std::string& user, const std::string& password)
    {
        if (!m_frame->SetCurrentServerConnection(name))
            return false;
        m_frame->OnBarCommand(CSesDlg::ID_SERVER_CONNECT);
        if (!AnswerLogonPrompt(name, user, password))
            return false;
        CServerDescriptor& server = Server(name);
        CKvnMsgBox* box = nullptr;
        return WaitFor([&] { return server.m_nConnectState == SVRSTATE_LOGGEDON && !server.m_bBusy; }) &&
               WaitFor([&] { return (box = Box(6103, name)) != nullptr; }) && Answer(box);
    }

    struct Console {
        CConsoleMainframe* frame = nullptr;
        CHostSessionThread* thread = nullptr;
    };

    // The session selected as from the Servers and Sessions bar once the
    // server listed it; the console once its frame shows.
    Console OpenConsole(const std::string& serverName, const std::string& sessionName)
    {
        CServerDescriptor& server = Server(serverName);
        CSessionDescriptor* session = nullptr;
        if (!WaitFor([&] {
                session = server.GetSession(sessionName);
                return session && session->m_hTreeItem;
            }))
            return {};
        const size_t before = m_starter->Count();
        if (!m_frame->StartAutoSelect(session) || !WaitFor([&] { return m_starter->Count() > before; }))
            return {};
        const size_t index = m_starter->Count() - 1;
        Console console{m_starter->FrameOf(index), m_starter->ConsoleOf(index)};
        if (!console.frame || !console.thread ||
            !WaitFor([&] { return console.frame->isVisible() && console.thread->GetDocument(); }))
            return {};
        return console;
    }

    static std::string ScreenText(const Console& console)
    {
        std::string text;
        for (uint32_t cell : console.thread->GetDocument()->Cells())
            text += static_cast<char>(cell & 0xFF);
        return text;
    }

    bool WaitShown(const Console& console, const std::string& text)
    {
        return WaitFor([&] { return ScreenText(console).find(text) != std::string::npos; });
    }

    // The open box of the catalogue message whose text names the server.
    CKvnMsgBox* Box(uint32_t number, const std::string& server)
    {
        for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes()) {
            const std::string text = box->GetText();
            const size_t at = text.find("Server " + server);
            const size_t end = at + 7 + server.size();
            if (box->GetMessageId() == number && at != std::string::npos &&
                (end == text.size() || text[end] == ' ' || text[end] == '.'))
                return box;
        }
        return nullptr;
    }

    // Answers the box (OK) and waits until it has gone.
    bool Answer(CKvnMsgBox* box)
    {
        QPointer<CKvnMsgBox> watched(box);
        box->OnOK();
        return WaitFor([&] {
            const auto open = m_frame->MsgBoxes().OpenBoxes();
            return !watched || std::find(open.begin(), open.end(), watched.data()) == open.end();
        });
    }

    // The server's link has ended and the window let the server go.
    bool Released(const std::string& name)
    {
        CServerDescriptor& server = Server(name);
        return server.m_nConnectState == SVRSTATE_DISCONNECTED && !server.m_bConnected && !server.m_bBusy &&
               !server.m_pConnectBind;
    }

};

TEST_F(ClientFaultsRoad, KilledClientsAndServerBrokenAndStalledServersLeaveTheRestWorking)
{
    ServerTree alpha("alpha");
    ServerTree bravo("bravo");
    const fs::path results = bravo.Base() / "results.txt";
    std::string script = kPromptScript;
    FillMark(script, "%RESULTS%", results.string());
    FillMark(script, "%SESSION%", kvn::kStarterCollectorSession);
    // Both install and start side by side.
    std::string error = alpha.Launch("ALPHA");
    ASSERT_TRUE(error.empty()) << error;
    error = bravo.Launch("BRAVO", script);
    ASSERT_TRUE(error.empty()) << error;
    error = alpha.WaitStarted();
    ASSERT_TRUE(error.empty()) << error;
    error = bravo.WaitStarted();
    ASSERT_TRUE(error.empty()) << error;

    // ---- Clients killed on BRAVO ----
    {
        ClientProgram kvclient(bravo.Base() / "client");
        const std::string port = "-O" + std::to_string(bravo.Port());

        // At the logon prompt: connected, the connect exchange done, no
        // logon sent.
        const std::string connectLine = "ConnectClient request. hAcp:";
        size_t connects = Occurrences(bravo.Log(), connectLine);
        ASSERT_TRUE(kvclient.Start({"-H127.0.0.1", port}));
        ASSERT_TRUE(bravo.WaitForCount(connectLine, connects)) << kvclient.Log() << bravo.Tail();
        EXPECT_EQ(kvclient.Kill(), 128 + SIGKILL);

        // Logged on while the script's prompt waits on it, the only user
        // who can answer.
        ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("armed") != 0; }, kWait)) << bravo.Tail();
        const std::string logonLine = "UserID ADMINISTRATOR logged on.";
        ASSERT_TRUE(kvclient.Start({"-CADMINISTRATOR", "-H127.0.0.1", port}, kAdminPassword));
        ASSERT_TRUE(bravo.WaitForCount(logonLine, 0)) << kvclient.Log() << bravo.Tail();
        ASSERT_TRUE(SendCollectorLine(bravo.CollectorPort(), "ASK-THE-OPERATOR before the night run"));
        ASSERT_TRUE(bravo.WaitForLog("Beginning send of message to client. msgid: ACP_REQUEST_KVNPROMPT"))
            << bravo.Tail();
        EXPECT_TRUE(kvclient.Running()) << kvclient.Log();
        EXPECT_EQ(kvclient.Kill(), 128 + SIGKILL);

        // The script gets the cancelled answer, an empty text.
        ASSERT_TRUE(Eventually([&] { return kvntest::ReadResults(results).count("answer") != 0; }, kWait)) << bravo.Tail();
        EXPECT_EQ(kvntest::ReadResults(results)["trapped"].rfind("ASK-THE-OPERATOR", 0), 0u) << kvntest::ReadResults(results)["trapped"];
        EXPECT_EQ(kvntest::ReadResults(results)["answer"], "[]");
        EXPECT_NE(bravo.Log().find("has left. Answered as cancelled."), std::string::npos) << bravo.Tail();
        EXPECT_EQ(kvclient.Log().find(kAdminPassword), std::string::npos);
    }

    // ---- The window's links: two servers and three fakes ----
    // A header shorter than a header, one longer than any message.
    const struct {
        const char* name;
        uint32_t length;
    } kBadHeaders[] = {{"SHORTHDR", 8}, {"LONGHDR", 0x7FFFFFF0}};
    std::vector<std::unique_ptr<FakeServer>> badHeaders;
    for (const auto& c : kBadHeaders)
        badHeaders.push_back(std::make_unique<FakeServer>(std::string(c.name) + "-TRUE"));
    FakeServer staller("STALLER-TRUE");
    AddServer("ALPHA", alpha.Port());
    AddServer("BRAVO", bravo.Port());
    for (size_t i = 0; i < std::size(kBadHeaders); ++i) {
        ASSERT_NE(badHeaders[i]->Port(), 0);
        AddServer(kBadHeaders[i].name, badHeaders[i]->Port());
    }
    ASSERT_NE(staller.Port(), 0);
    AddServer("STALLER", staller.Port());
    StartClient();
    ASSERT_FALSE(HasFatalFailure());

    // A new logon on BRAVO works after the killed clients.
    ASSERT_TRUE(LogOn("BRAVO", kvn::kStarterAdminUser, kAdminPassword)) << Log() << bravo.Tail();
    ASSERT_TRUE(LogOn("ALPHA", kvn::kStarterAdminUser, kAdminPassword)) << Log() << alpha.Tail();
    const Console alphaConsole = OpenConsole("ALPHA", kvn::kStarterCollectorSession);
    ASSERT_NE(alphaConsole.frame, nullptr) << Log();
    const Console bravoConsole = OpenConsole("BRAVO", kvn::kStarterCollectorSession);
    ASSERT_NE(bravoConsole.frame, nullptr) << Log();
    ASSERT_EQ(m_starter->Count(), 2u);

    // ---- BRAVO killed while its console takes updates ----
    {
        CollectorFeed feed(bravo.CollectorPort(), "BUSY-BRAVO-");
        feed.Start();
        ASSERT_TRUE(WaitFor([&] { return feed.Sent() >= 20 && ScreenText(bravoConsole).find("BUSY-BRAVO-") !=
                                                                  std::string::npos; }))
            << Log() << bravo.Tail();
        bravo.Kill();
        CKvnMsgBox* lost = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (lost = Box(17107, "BRAVO")) != nullptr; })) << Log();
        EXPECT_NE(lost->GetText().find("KORVANE Server BRAVO TCP/IP connection lost."), std::string::npos)
            << lost->GetText();
        ASSERT_TRUE(Answer(lost));
        feed.Stop();
    }
    // That link and its console end; ALPHA's console goes on.
    EXPECT_TRUE(WaitFor([&] { return Released("BRAVO"); })) << Log();
    EXPECT_TRUE(WaitFor([&] { return m_starter->Count() == 1; })) << Log();
    EXPECT_EQ(m_starter->FrameOf(0), alphaConsole.frame);
    EXPECT_EQ(Server("ALPHA").m_nConnectState, SVRSTATE_LOGGEDON);
    ASSERT_TRUE(SendCollectorLine(alpha.CollectorPort(), "ALPHA-AFTER-BRAVO"));
    EXPECT_TRUE(WaitShown(alphaConsole, "ALPHA-AFTER-BRAVO")) << Log() << alpha.Tail();

    // ---- Fakes that send a header no message can have ----
    for (size_t i = 0; i < std::size(kBadHeaders); ++i) {
        const std::string name = kBadHeaders[i].name;
        SCOPED_TRACE(name);
        FakeServer& fake = *badHeaders[i];
        ASSERT_TRUE(LogOn(name, "FAKEOPER", "fake")) << Log();
        EXPECT_TRUE(fake.LoggedOn());
        fake.SendOnce(FakeServer::Header(ACP_MESSAGE_USERLIST, kBadHeaders[i].length,
                                         CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0), 0));
        CKvnMsgBox* lost = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (lost = Box(17107, name)) != nullptr; })) << Log();
        EXPECT_TRUE(WaitFor([&] { return Released(name); })) << Log();
        // Cut off by the client.
        EXPECT_TRUE(WaitFor([&] { return fake.Closed(); }));
        EXPECT_NE(Log().find("Invalid ACP message length: " + std::to_string(kBadHeaders[i].length) + " msgid"),
                  std::string::npos);
        ASSERT_TRUE(Answer(lost));
        const std::string line = "ALPHA-AFTER-" + name;
        ASSERT_TRUE(SendCollectorLine(alpha.CollectorPort(), line));
        EXPECT_TRUE(WaitShown(alphaConsole, line)) << Log() << alpha.Tail();
        EXPECT_EQ(Server("ALPHA").m_nConnectState, SVRSTATE_LOGGEDON);
    }

    // ---- A fake that stops in the middle of a message ----
    ASSERT_TRUE(LogOn("STALLER", "FAKEOPER", "fake")) << Log();
    {
        std::vector<uint8_t> cut =
            FakeServer::Header(ACP_MESSAGE_USERLIST, 4000, CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0), 0);
        cut.resize(cut.size() + 100, 0x20);
        staller.SendOnce(std::move(cut));
    }
    ASSERT_TRUE(Eventually([&] { return staller.Sent(); }, kWait));
    ASSERT_TRUE(WaitFor([&] { return Log().find("ACP message length: 4000.") != std::string::npos; })) << Log();
    // The window's event loop runs and ALPHA's console takes a new line
    // while the stalled link waits for the rest.
    bool fired = false;
    QTimer::singleShot(0, [&] { fired = true; });
    EXPECT_TRUE(WaitFor([&] { return fired; }));
    ASSERT_TRUE(SendCollectorLine(alpha.CollectorPort(), "ALPHA-WHILE-STALLED"));
    EXPECT_TRUE(WaitShown(alphaConsole, "ALPHA-WHILE-STALLED")) << Log() << alpha.Tail();
    EXPECT_EQ(Server("STALLER").m_nConnectState, SVRSTATE_LOGGEDON);
    EXPECT_FALSE(staller.Closed());
    // The operator's Disconnect ends that link.
    ASSERT_TRUE(m_frame->SetCurrentServerConnection("STALLER"));
    m_frame->OnBarCommand(CSesDlg::ID_SERVER_DISCONNECT);
    EXPECT_TRUE(WaitFor([&] { return Released("STALLER"); })) << Log();
    EXPECT_TRUE(WaitFor([&] { return staller.Closed(); }));
    // The operator's own end of the link is not reported as a lost one.
    EXPECT_EQ(Box(17107, "STALLER"), nullptr);
    EXPECT_EQ(Server("ALPHA").m_nConnectState, SVRSTATE_LOGGEDON);
    ASSERT_TRUE(SendCollectorLine(alpha.CollectorPort(), "ALPHA-AFTER-STALLER"));
    EXPECT_TRUE(WaitShown(alphaConsole, "ALPHA-AFTER-STALLER")) << Log() << alpha.Tail();

    // Nothing else was reported to the operator.
    EXPECT_TRUE(m_frame->MsgBoxes().OpenBoxes().empty()) << OpenBoxTexts() << Log();
    // The client ends in order; ALPHA stops in order; no log holds the
    // password; every process the road started has ended.
    StopClient();
    EXPECT_EQ(alpha.Stop(), 0) << alpha.Tail();
    EXPECT_EQ(Log().find(kAdminPassword), std::string::npos);
    EXPECT_EQ(alpha.LogsHolding(kAdminPassword), std::vector<std::string>{});
    EXPECT_EQ(bravo.LogsHolding(kAdminPassword), std::vector<std::string>{});
    EXPECT_TRUE(NoChildLeft());
}

} // namespace
} // namespace acceptance
