// The console windows on a running kvserver: the client's main window and
// client manager in this process log on through the prompt, and consoles
// open through the link's select with the client's console starter (their
// windows on the offscreen platform). The Message Collector console shows
// a line a sender hands to socat, and File Save writes that screen into
// the save folder and says so in its box; keys typed into the console of
// the telnet VT session to Debian's telnetd are to reach the shell, whose
// echo and answer appear in the console's rows.
#include "acceptance/installed_server.h"
#include "acceptance/road_common.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_request_bind_list.h"
#include "basui/kvn_profile.h"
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
#include "config/client_cfg.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/screen_save.h"
#include "consol/ui/connect_dialogs.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "consol/ui/host_session_view.h"
#include "device/device_ipc.h"
#include "device/device_serial.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "platform/thread_id.h"
#include "serial/serial_test_support.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPrintDialog>
#include <QPrinter>
#include <QSpinBox>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace acceptance {
namespace {

namespace fs = std::filesystem;

// The client's libraries and the ACP client the other roads use cannot
// share a program, so this road keeps its own small server rig: the test
// build installed by scripts/install-base into a temporary base folder
// with the starter configuration and the telnet VT session, kvserver
// started headless on free loopback ports and stopped by SIGTERM, and
// Debian's telnetd behind socat with an unprivileged shell.
constexpr const char* kAdminPassword = "Adm1nPw";

// A null-modem cable of two pseudo-terminals whose masters this process
// joins. It carries nothing until Connect: what the server writes on its
// end before the client has opened its line (an open flushes the line's
// input) waits in the pseudo-terminal instead of being lost.
class PtyCable {
public:
    PtyCable()
    {
        for (Side* side : {&m_near, &m_far}) {
            side->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (side->master < 0 || ::grantpt(side->master) != 0 || ::unlockpt(side->master) != 0)
                return;
            const char* name = ::ptsname(side->master);
            side->path = name ? name : "";
            // Raw, without echo, for as long as the master stays open.
            const int slave = ::open(side->path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0)
                return;
            termios tio{};
            ::tcgetattr(slave, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(slave, TCSANOW, &tio);
            ::close(slave);
        }
        m_stop = ::eventfd(0, EFD_CLOEXEC);
    }
    ~PtyCable()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_stop, &one, sizeof one);
            m_thread.join();
        }
        for (int fd : {m_near.master, m_far.master, m_stop})
            if (fd >= 0)
                ::close(fd);
    }
    PtyCable(const PtyCable&) = delete;
    PtyCable& operator=(const PtyCable&) = delete;

    bool Ready() const { return !m_near.path.empty() && !m_far.path.empty() && m_stop >= 0; }
    const std::string& Near() const { return m_near.path; }
    const std::string& Far() const { return m_far.path; }

    // Starts carrying bytes both ways.
    void Connect()
    {
        if (!m_thread.joinable())
            m_thread = std::thread([this] { Carry(); });
    }

private:
    struct Side {
        int master = -1;
        std::string path;
    };

    void Carry()
    {
        char buffer[4096];
        for (;;) {
            pollfd fds[3] = {{m_stop, POLLIN, 0}, {m_near.master, POLLIN, 0}, {m_far.master, POLLIN, 0}};
            if (::poll(fds, 3, 50) < 0 && errno != EINTR)
                return;
            if (fds[0].revents != 0)
                return;
            bool idle = true;
            for (int i : {1, 2}) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0)
                    continue;
                idle = false;
                const int to = i == 1 ? m_far.master : m_near.master;
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
                    if (w <= 0)
                        break;
                    done += w;
                }
            }
            // A side nobody holds open reports a hang-up at once: look again
            // a little later.
            if (idle && ((fds[1].revents | fds[2].revents) & (POLLHUP | POLLERR)))
                ::poll(fds, 1, 20);
        }
    }

    Side m_near;
    Side m_far;
    int m_stop = -1;
    std::thread m_thread;
};

class ServerTree {
public:
    ServerTree() : m_server(TemporaryBase("kvn-console-road")), m_base(m_server.Base())
    {
        m_nCollectorPort = kvntest::FreePort();
        m_nClientPort = kvntest::FreePort({m_nCollectorPort});
        // The console's connect dialog takes ports up to 32767.
        m_nTelnetdPort = kvntest::FreePort({m_nCollectorPort, m_nClientPort});
    }
    ~ServerTree()
    {
        m_server.Kill();
        m_telnetd.reset();
        m_hercules.reset();
        m_line.reset();
    }

    // The operator's road adds a TN3270 session to Hercules and a client
    // line on one end of a pseudo-terminal pair (COM kServerLinePort, the
    // profile naming its device); empty or the reason.
    std::string StartOperatorPeers()
    {
        m_hercules = std::make_unique<kvntest::Hercules>();
        if (!m_hercules->WaitListening())
            return "Hercules does not listen: " + m_hercules->Log();
        m_line = std::make_unique<PtyCable>();
        if (!m_line->Ready())
            return "no pseudo-terminal pair";
        return {};
    }

    // telnetd behind socat on the port of the session UNIX1.
    bool StartTelnetd()
    {
        m_telnetd = std::make_unique<Telnetd>(m_base, m_nTelnetdPort);
        return m_telnetd->WaitListening(std::chrono::seconds(90));
    }

    // The starter configuration with the telnet VT session UNIX1, the
    // profile, the installation and the start; empty or the reason.
    std::string Start()
    {
        std::string error;
        if (!kvn::WriteStarterConfiguration((m_base / "config").string(), kAdminPassword,
                                            static_cast<uint32_t>(m_nCollectorPort), error,
                                            static_cast<uint32_t>(m_nClientPort)))
            return error;
        const std::string path = (m_base / "config" / kvn::kServerConfigFileName).string();
        kvn::ConfigLoadResult loaded = kvn::LoadServerConfigFile(path);
        auto* system = dynamic_cast<CSysCfg*>(loaded.root.get());
        if (!system)
            return "server configuration not readable: " + loaded.detail;
        system->m_pConfiguredHosts->m_arrHosts.push_back(TelnetVtHost("UNIX1", m_nTelnetdPort, true));
        std::string profile = "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD \"" + std::string(kAdminPassword) + "\"\n";
        if (m_hercules)
            system->m_pConfiguredHosts->m_arrHosts.push_back(Tn3270Host("MVS1", m_hercules->Port()));
        if (m_line) {
            CClientSerialCfg line;
            line.m_pSerialCfg->m_nComPort = kServerLinePort;
            line.m_pSerialCfg->m_nBaudRate = 38400;
            if (!system->m_pConfiguredClients->AddSerial(line))
                return "the client line was not added";
            profile += "SERIAL_PORT_DEVICE \"" + std::to_string(kServerLinePort) + "::" + m_line->Near() + "\"\n";
        }
        if (!kvn::SaveServerConfigFile(path, *system).ok())
            return "server configuration not written";
        std::ofstream(m_base / "config" / "kvsvrprf.txt") << profile;
        if (std::string failed = m_server.Install(); !failed.empty())
            return failed;
        if (std::string failed = m_server.Launch(); !failed.empty())
            return failed;
        if (std::string failed = m_server.WaitStarted(); !failed.empty())
            return failed;
        if (!m_server.WaitForLog("Host Management initialization successful.", std::chrono::seconds(90)))
            return "the hosts did not start: " + Tail();
        return {};
    }

    int Stop() { return m_server.Stop(); }
    std::string Log() const { return m_server.Log(); }
    std::string Tail() const { return m_server.Tail(); }
    // The log files of the tree that hold the text.
    std::vector<std::string> LogFilesHolding(const std::string& text) const
    {
        std::vector<std::string> holding;
        for (const fs::path& folder : {m_base / "logs", m_base / "bin", m_base / "temp"}) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                const std::string name = entry.path().filename().string();
                if (entry.is_regular_file() &&
                    (name.find(".log") != std::string::npos || name.find(".txt") != std::string::npos) &&
                    kvntest::ReadWholeFile(entry.path()).find(text) != std::string::npos)
                    holding.push_back(name);
            }
        }
        return holding;
    }

    int CollectorPort() const { return m_nCollectorPort; }
    int ClientPort() const { return m_nClientPort; }
    int TelnetdPort() const { return m_nTelnetdPort; }
    size_t CountInLog(const std::string& text) const { return m_server.CountInLog(text); }
    const fs::path& Base() const { return m_base; }
    // The client's end of the server's client line, carrying once the
    // client has opened it.
    std::string FarLine() const { return m_line ? m_line->Far() : std::string(); }
    void ConnectLine()
    {
        if (m_line)
            m_line->Connect();
    }

    static constexpr uint32_t kServerLinePort = 9;

private:
    InstalledServer m_server;
    fs::path m_base;
    std::unique_ptr<kvntest::Hercules> m_hercules;
    std::unique_ptr<PtyCable> m_line;
    std::unique_ptr<Telnetd> m_telnetd;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    int m_nTelnetdPort = 0;
};

class ConsoleRoad : public LogDirTest, protected ClientWindowHarness {
protected:
    static void SetUpTestSuite() { StartRig(false); }

    // The server and its peers; with operatorPeers Hercules and the
    // pseudo-terminal line too.
    static void StartRig(bool operatorPeers)
    {
        s_skip.clear();
        s_error.clear();
        for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
            if (!HavePeer(program)) {
                s_skip = std::string(program) + " is installed by scripts/install-deps";
                return;
            }
        if (operatorPeers && !kvntest::Hercules::Installed()) {
            s_skip = std::string(kvntest::Hercules::kProgram) + " is installed by scripts/install-deps";
            return;
        }
        s_rig = new ServerTree;
        if (operatorPeers)
            s_error = s_rig->StartOperatorPeers();
        if (!s_error.empty())
            return;
        if (!s_rig->StartTelnetd())
            s_error = "telnetd does not listen";
        else
            s_error = s_rig->Start();
    }

    static void TearDownTestSuite()
    {
        if (s_rig) {
            EXPECT_EQ(s_rig->Stop(), 0) << s_rig->Tail();
            EXPECT_EQ(s_rig->LogFilesHolding(kAdminPassword), std::vector<std::string>{});
        }
        delete s_rig;
        s_rig = nullptr;
    }

    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
        ASSERT_TRUE(s_error.empty()) << s_error;
        LogDirTest::SetUp();
        m_bStarted = true;
        PrepareClient();
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        m_saveFolder = m_root / "save";
        m_savedDirectory = kvn::consol::GetSaveDirectory();
        kvn::consol::SetSaveDirectory(m_saveFolder.string());
        StartConsoles();
        AddServer("KVN1", LoopbackConnection(s_rig->ClientPort()));
        StartClient((m_root / "kvclient.ini").string());

        ASSERT_TRUE(LogOn("KVN1")) << Log() << s_rig->Tail();
    }

    // The logon through the prompt, as an operator gives it: Connect on the
    // server's item (then `connecting`, when given), the user and password
    // typed into the prompt, OK.
    bool LogOn(const std::string& name, const std::function<bool()>& connecting = {})
    {
        CServerDescriptor* server = m_frame->FindConfigServer(name);
        if (!server || !m_frame->SetCurrentServerConnection(name))
            return false;
        m_frame->OnServerConnect();
        if (connecting && !connecting())
            return false;
        if (!AnswerLogonPrompt(name, kvn::kStarterAdminUser, kAdminPassword))
            return false;
        return WaitFor([&] { return server->m_nConnectState == SVRSTATE_LOGGEDON && !server->m_bBusy; });
    }

    void TearDown() override
    {
        if (!m_bStarted)
            return;
        // The links end first, taking their consoles with them, and their
        // ends reach the window; then the manager's thread, the window and
        // the starter once every console has gone.
        StopClient([&] { return ConsolesGone(); });
        EndConsoles();
        m_bindings.clear();
        m_sessions.clear();
        const std::string log = Log();
        EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
        kvn::consol::SetSaveDirectory(m_savedDirectory);
        LogDirTest::TearDown();
    }

    // Serves the main thread's messages as the application does.
    void Pump()
    {
        PumpMainframe(*m_ui, m_frame.get(), [&](const kvn::Message& m) {
            if (m.id == ACP_MESSAGE_SESSIONLIST && m.wParam)
                NoteSessions(*reinterpret_cast<const CAcpSessionList*>(m.wParam));
        });
    }

    bool WaitFor(const std::function<bool()>& cond, int seconds = 60)
    {
        return PumpUntil([&] { Pump(); }, cond, seconds);
    }

    // The sessions the server listed (the window's own descriptors are made
    // by its session list, where it serves one).
    void NoteSessions(const CAcpSessionList& list)
    {
        uint32_t hSession = 0;
        uint32_t type = 0;
        std::string name;
        for (uint32_t i = 0; list.GetSession(i, hSession, name, type); ++i)
            m_listed[name] = hSession;
    }

    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    struct Console {
        CConsoleMainframe* frame = nullptr;
        CHostSessionThread* thread = nullptr;
        CHostSessionDoc& Doc() const { return *thread->GetDocument(); }
    };

    // Selects the session through the client manager and the link, as the
    // main window's Select does; the console once its frame shows.
    Console OpenConsole(const std::string& name)
    {
        if (!WaitFor([&] { return m_listed.count(name) != 0; }))
            return {};
        CSessionDescriptor* session = Server().GetSession(name);
        if (!session) {
            m_sessions.push_back(std::make_unique<CSessionDescriptor>(&Server(), name, m_listed[name]));
            session = m_sessions.back().get();
        }
        auto binding = std::make_unique<CAcpRequestBind>();
        binding->msgid = ACP_REQUEST_SELECTSESSION;
        binding->hRequest = static_cast<uint16_t>(0x300 + m_bindings.size());
        binding->hSession = static_cast<uint16_t>(session->m_hSession);
        binding->object = session;
        binding->linkHandler = Server().m_pConnectBind->m_pHandler;
        const size_t before = m_starter->Count();
        if (!::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SELECTSESSION, reinterpret_cast<uintptr_t>(binding.get()), 0))
            return {};
        m_bindings.push_back(std::move(binding));
        return NewConsole(before);
    }

    // The console the starter started after the first `before`, once its
    // frame shows.
    Console NewConsole(size_t before)
    {
        if (!WaitFor([&] { return m_starter->Count() > before; }))
            return {};
        const size_t index = m_starter->Count() - 1;
        Console console{m_starter->FrameOf(index), m_starter->ConsoleOf(index)};
        if (!console.frame || !console.thread || !WaitFor([&] {
                return console.frame->isVisible() && console.frame->View() && console.thread->GetDocument();
            }))
            return {};
        return console;
    }

    // The document's screen as text, one row of cols characters after
    // another.
    static std::string ScreenText(const CHostSessionDoc& doc)
    {
        std::string text;
        for (uint32_t cell : doc.Cells())
            text += static_cast<char>(cell & 0xFF);
        return text;
    }

    bool WaitScreen(const Console& console, const std::function<bool(const std::string&, uint32_t)>& pred)
    {
        return WaitFor([&] { return pred(ScreenText(console.Doc()), console.Doc().GetCols()); });
    }

    // A character key as X gives it (keysym = the character, the keycode of
    // a US keyboard) typed into the view.
    static void TypeText(CHostSessionView& view, const std::string& text)
    {
        struct Key {
            char c;
            int qt;
            uint32_t keycode;
        };
        static const Key keys[] = {{'e', Qt::Key_E, 26}, {'c', Qt::Key_C, 54}, {'h', Qt::Key_H, 43},
                                   {'o', Qt::Key_O, 32}, {'i', Qt::Key_I, 31}, {' ', Qt::Key_Space, 65}};
        for (char c : text) {
            for (const Key& k : keys) {
                if (k.c != c)
                    continue;
                QKeyEvent down(QEvent::KeyPress, k.qt, Qt::NoModifier, k.keycode, static_cast<uint32_t>(c), 0,
                               QString(QChar::fromLatin1(c)));
                QApplication::sendEvent(&view, &down);
            }
        }
    }

    static void Enter(CHostSessionView& view)
    {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, 36, 0xFF0D, 0, QStringLiteral("\r"));
        QApplication::sendEvent(&view, &down);
    }

    static inline ServerTree* s_rig = nullptr;
    static inline std::string s_skip;
    static inline std::string s_error;

    std::vector<std::unique_ptr<CAcpRequestBind>> m_bindings;
    std::map<std::string, uint32_t> m_listed;
    std::vector<std::unique_ptr<CSessionDescriptor>> m_sessions;
    std::filesystem::path m_saveFolder;
    std::string m_savedDirectory;
    bool m_bStarted = false;
};

TEST_F(ConsoleRoad, MessageCollectorConsoleShowsASendersLine)
{
    const Console console = OpenConsole(kvn::kStarterCollectorSession);
    ASSERT_NE(console.frame, nullptr) << Log();
    EXPECT_EQ(console.frame->windowTitle().toStdString(),
              std::string(kvn::kStarterCollectorSession) + " on KVN1 - KORVANE Client");
    const std::string command = "printf 'CONSOLE-ROAD-LINE\\n' | socat - TCP:127.0.0.1:" +
                                std::to_string(s_rig->CollectorPort()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t) {
        return screen.find("CONSOLE-ROAD-LINE") != std::string::npos;
    })) << Log() << s_rig->Tail();

    // File Save: the screen into the save folder, box 408 titled with the
    // document title.
    console.frame->Action(CConsoleMainframe::ID_FILE_SAVE)->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; }));
    EXPECT_EQ(box->windowTitle(), QString::fromStdString(std::string(kvn::kStarterCollectorSession) + " on KVN1"));
    const std::string text = box->text().toStdString();
    const std::string prefix = "Session screen saved to ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::filesystem::path saved = text.substr(prefix.size());
    EXPECT_EQ(saved.parent_path(), m_saveFolder);
    EXPECT_EQ(saved.filename().string().rfind(std::string(kvn::kStarterCollectorSession) + "_on_KVN1_", 0), 0u) << saved;
    std::ifstream in(saved, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string file = content.str();
    const uint32_t cols = console.Doc().GetCols();
    const uint32_t rows = console.Doc().GetRows();
    ASSERT_EQ(file.size(), size_t{rows} * cols + 2 * (rows - 1));
    // Row by row, the file holds what the console shows.
    bool shown = false;
    for (uint32_t r = 0; r < rows; ++r) {
        std::string row = file.substr(size_t{r} * (cols + 2), cols);
        if (r + 1 < rows) {
            EXPECT_EQ(file.substr(size_t{r} * (cols + 2) + cols, 2), "\r\n");
        }
        row.erase(row.find_last_not_of(' ') + 1);
        shown = shown || row.find("CONSOLE-ROAD-LINE") != std::string::npos;
    }
    EXPECT_TRUE(shown) << file;
    box->accept();
    QApplication::processEvents();
}

// The session's connection has its echo flag set, so the server asks
// telnetd to echo (DO ECHO): the typed keys come back as the shell's echo,
// then the command's answer.
TEST_F(ConsoleRoad, KeysTypedOnTheVtConsoleReachTheHostAndEcho)
{
    const Console console = OpenConsole("UNIX1");
    ASSERT_NE(console.frame, nullptr) << Log();
    CHostSessionView& view = *console.frame->View();
    // The shell's prompt, then the command typed key by key: the host's
    // echo of the keys and the command's answer come back.
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t) {
        return screen.find_first_of("$#") != std::string::npos;
    })) << Log() << s_rig->Tail();
    TypeText(view, "echo hi");
    Enter(view);
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t cols) {
        return screen.find("echo hi") != std::string::npos && HasRow(screen, cols, "hi");
    })) << ScreenText(console.Doc()) << Log() << s_rig->Tail();
    // A character key's value stays out of the client's log.
    EXPECT_EQ(Log().find("Virtual Key: 0x45"), std::string::npos);
    EXPECT_EQ(Log().find("Virtual Key: 0x48"), std::string::npos);
}

// The console's Telnet menu on the telnet VT session: Disconnect (answered
// Yes) ends the host connection and the console is told so; Connect, its
// dialog given the telnetd's address and port with Local Echo, connects
// again: the console is told of the connection and of the echo the host
// agreed to, the shell's prompt comes back and a command typed into the
// console is answered. Each command reaches the session as a telnet
// operation of the client.
TEST_F(ConsoleRoad, TelnetDisconnectAndConnectFromTheMenu)
{
    const Console console = OpenConsole("UNIX1");
    ASSERT_NE(console.frame, nullptr) << Log();
    const auto prompt = [](const std::string& screen, uint32_t) { return screen.find_first_of("$#") != std::string::npos; };
    ASSERT_TRUE(WaitScreen(console, prompt)) << ScreenText(console.Doc()) << s_rig->Tail();
    // The console's telnet state; 0 once the console has gone (its link
    // ended with the server).
    const auto state = [&] {
        for (size_t i = 0; i < m_starter->Count(); ++i)
            if (m_starter->ConsoleOf(i) == console.thread && console.thread->GetDocument())
                return console.thread->GetDocument()->GetTelnetState();
        return 0u;
    };
    // The session tells a console it binds that it is connected.
    ASSERT_TRUE(WaitFor([&] { return state() == CHostSessionDoc::kTelnetConnected; }));
    const std::string asked = "Received client-initiated Telnet operation request.";
    const size_t before = s_rig->CountInLog(asked);

    // The operator opens the Telnet menu (which updates its commands) and
    // picks a command.
    const auto pick = [&](int id) {
        QMenu* menu = console.frame->Menu(CConsoleMainframe::kTelnet);
        menu->popup(console.frame->mapToGlobal(QPoint(0, 0)));
        QAction* action = console.frame->Action(id);
        const bool enabled = action->isEnabled();
        menu->hide();
        if (enabled)
            action->trigger();
        return enabled;
    };
    ASSERT_TRUE(pick(CConsoleMainframe::ID_TELNET_DISCONNECT));
    QMessageBox* question = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        question = console.frame->findChild<QMessageBox*>(QStringLiteral("disconnectQuestion"));
        return question && question->isVisible();
    }));
    question->button(QMessageBox::Yes)->click();
    ASSERT_TRUE(WaitFor([&] { return state() == CHostSessionDoc::kTelnetDisconnected; })) << s_rig->Tail();
    // The session blanks its screen: the prompt is gone.
    EXPECT_TRUE(WaitScreen(console, [&](const std::string& screen, uint32_t cols) { return !prompt(screen, cols); }))
        << ScreenText(console.Doc());
    EXPECT_FALSE(console.Doc().IsOperationPending());

    ASSERT_TRUE(pick(CConsoleMainframe::ID_TELNET_CONNECT));
    kvn::consol::CTelConDlg* dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        dialog = console.frame->findChild<kvn::consol::CTelConDlg*>();
        return dialog && dialog->isVisible();
    }));
    // The host and port the console last knew are offered.
    EXPECT_EQ(dialog->HostBox()->currentText(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(dialog->PortBox()->value(), s_rig->TelnetdPort());
    dialog->HostBox()->setCurrentText(QStringLiteral("127.0.0.1"));
    dialog->PortBox()->setValue(s_rig->TelnetdPort());
    dialog->EchoBox()->setChecked(true);
    dialog->accept();
    ASSERT_TRUE(WaitFor([&] { return state() == CHostSessionDoc::kTelnetConnected; })) << s_rig->Tail();
    EXPECT_EQ(console.Doc().GetEcho(), 1u);
    EXPECT_EQ(console.Doc().GetPort(), static_cast<uint32_t>(s_rig->TelnetdPort()));
    ASSERT_TRUE(WaitScreen(console, prompt)) << ScreenText(console.Doc()) << s_rig->Tail();
    EXPECT_EQ(s_rig->CountInLog(asked), before + 2);

    // The new connection carries keys and answers.
    TypeText(*console.frame->View(), "echo hi");
    Enter(*console.frame->View());
    EXPECT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t cols) { return HasRow(screen, cols, "hi"); }))
        << ScreenText(console.Doc()) << s_rig->Tail();
}

// The operator's road on one server: besides the Message Collector and
// the telnet VT session, a TN3270 session to Hercules and a client line on
// a pseudo-terminal pair. Over TCP/IP the operator sees the three sessions
// in the Servers and Sessions bar and opens each console from it; then the
// same client logs on over the local socket and over the serial line.
class OperatorRoad : public ConsoleRoad {
protected:
    static void SetUpTestSuite() { StartRig(true); }

    void TearDown() override
    {
        ConsoleRoad::TearDown();
        CDeviceIpc::SetPipeFolder({});
        if (m_bSerialPointed) {
            kvn_test::PointSerialLibrary((s_rig->Base() / "bin").string(), nullptr, nullptr);
            s_pProfile = m_previousProfile;
        }
    }

    // The logon over the server's serial line: the client's COM port mapped
    // to the cable's far end in the client's profile, the installation's
    // line library; the cable carries once the client has opened its line.
    bool LogOnOverTheLine(const std::string& name, uint32_t comPort)
    {
        m_clientProfile.m_mapSerialPortDevices[static_cast<int32_t>(comPort)] = s_rig->FarLine();
        m_previousProfile = s_pProfile;
        s_pProfile = &m_clientProfile;
        m_bSerialPointed = true;
        CDeviceSerial::SetLibraryFolder((s_rig->Base() / "bin").string());
        if (!kvn_test::PointSerialLibrary((s_rig->Base() / "bin").string(), nullptr, &m_clientProfile))
            return false;
        return LogOn(name, [&] {
            if (!WaitFor([&] { return m_mgr->GetServerCommHandlerByName(name) != nullptr; }))
                return false;
            s_rig->ConnectLine();
            return true;
        });
    }

    // Whether the server's item holds the three sessions (an item's text
    // begins with its session's name).
    bool ShowsTheSessions(const CServerDescriptor& server) const
    {
        const std::vector<std::string> names = TreeChildren(server);
        for (const std::string name : {std::string(kvn::kStarterCollectorSession), std::string("UNIX1"),
                                       std::string("MVS1")})
            if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(name, 0) == 0; }))
                return false;
        return true;
    }

    // The session's item made current in the bar and double-clicked, as the
    // operator opens a console.
    Console OpenFromTree(const std::string& name)
    {
        CSessionDescriptor* session = Server().GetSession(name);
        if (!session || !session->m_hTreeItem || !m_frame->SessionsBar()->SetCurrent(session->m_hTreeItem))
            return {};
        const size_t before = m_starter->Count();
        m_frame->OnSessionTreeLDblClk();
        return NewConsole(before);
    }

    // Disconnect on the server's item; true once its link has ended.
    bool Disconnect(const std::string& name)
    {
        CServerDescriptor* server = m_frame->FindConfigServer(name);
        if (!server || !m_frame->SetCurrentServerConnection(name))
            return false;
        m_frame->OnServerDisconnect();
        return WaitFor([&] { return server->m_nConnectState == SVRSTATE_DISCONNECTED && !server->m_bBusy; });
    }

    static size_t LoggedOff()
    {
        const std::string log = s_rig->Log();
        const std::string text = std::string("Userid ") + kvn::kStarterAdminUser + " with handle";
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }

    // Saves the console's screen with File Save; the file's path.
    fs::path SaveScreen(const Console& console)
    {
        console.frame->Action(CConsoleMainframe::ID_FILE_SAVE)->trigger();
        QMessageBox* box = nullptr;
        if (!WaitFor([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; }))
            return {};
        const std::string text = box->text().toStdString();
        box->accept();
        QApplication::processEvents();
        const std::string prefix = "Session screen saved to ";
        return text.rfind(prefix, 0) == 0 ? fs::path(text.substr(prefix.size())) : fs::path();
    }

    // Prints the console's screen with File Print, the print dialog sent to
    // a PDF file; false when the dialog never showed.
    bool PrintScreen(const Console& console, const fs::path& pdf)
    {
        console.frame->Action(CConsoleMainframe::ID_FILE_PRINT)->trigger();
        QPrintDialog* dialog = nullptr;
        if (!WaitFor([&] {
                dialog = console.frame->findChild<QPrintDialog*>();
                return dialog && dialog->isVisible();
            }))
            return false;
        // The last entry of the printer list prints to a file.
        if (auto* printers = dialog->findChild<QComboBox*>(QStringLiteral("printers")))
            printers->setCurrentIndex(printers->count() - 1);
        if (auto* file = dialog->findChild<QLineEdit*>(QStringLiteral("filename")))
            file->setText(QString::fromStdString(pdf.string()));
        dialog->accept();
        return WaitFor([&] { return fs::exists(pdf) && fs::file_size(pdf) > 0; });
    }

    static std::string Output(const std::string& command)
    {
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
                out.append(buffer, n);
            ::pclose(p);
        }
        return out;
    }

    // A line of the text that is the word alone, blanks aside.
    static bool HasLine(const std::string& text, const std::string& word)
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                line.pop_back();
            line.erase(0, line.find_first_not_of(' '));
            if (line == word)
                return true;
        }
        return false;
    }

    bool m_bSerialPointed = false;
    CKvnProfile* m_previousProfile = nullptr;
    CKvnProfile m_clientProfile;
};

TEST_F(OperatorRoad, ConsolesFromTheTreeThenLocalSocketAndSerialLogons)
{
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pdftotext (poppler-utils) is installed by scripts/install-deps";
    // The three sessions under the server in the Servers and Sessions bar.
    ASSERT_TRUE(WaitFor([&] { return ShowsTheSessions(Server()); }))
        << testing::PrintToString(TreeChildren(Server())) << s_rig->Tail();

    // The Message Collector console shows a line KvSend sends.
    const Console collector = OpenFromTree(kvn::kStarterCollectorSession);
    ASSERT_NE(collector.frame, nullptr) << Log();
    const fs::path sendOut = s_rig->Base() / "kvsend.out";
    const std::string send = std::string("'") + KVSEND_PATH + "' 127.0.0.1:" + std::to_string(s_rig->CollectorPort()) +
                             " OPERATOR-ROAD-LINE from KvSend >'" + sendOut.string() + "' 2>&1";
    ASSERT_EQ(std::system(send.c_str()), 0) << kvntest::ReadWholeFile(sendOut);
    EXPECT_TRUE(WaitScreen(collector, [](const std::string& screen, uint32_t) {
        return screen.find("OPERATOR-ROAD-LINE from KvSend") != std::string::npos;
    })) << ScreenText(collector.Doc()) << s_rig->Tail();

    // `echo hi` typed into the VT console: the shell's answer shows.
    const Console vt = OpenFromTree("UNIX1");
    ASSERT_NE(vt.frame, nullptr) << Log();
    ASSERT_TRUE(WaitScreen(vt, [](const std::string& screen, uint32_t) {
        return screen.find_first_of("$#") != std::string::npos;
    })) << ScreenText(vt.Doc()) << s_rig->Tail();
    TypeText(*vt.frame->View(), "echo hi");
    Enter(*vt.frame->View());
    ASSERT_TRUE(WaitScreen(vt, [](const std::string& screen, uint32_t cols) { return HasRow(screen, cols, "hi"); }))
        << ScreenText(vt.Doc()) << s_rig->Tail();

    // The VT screen saved as text holds the answer on a row of its own; its
    // print to PDF shows it too.
    const fs::path saved = SaveScreen(vt);
    ASSERT_FALSE(saved.empty()) << Log();
    EXPECT_TRUE(HasLine(kvntest::ReadWholeFile(saved), "hi")) << kvntest::ReadWholeFile(saved);
    const fs::path pdf = m_root / "vt-screen.pdf";
    ASSERT_TRUE(PrintScreen(vt, pdf)) << Log();
    const std::string printed = Output("pdftotext -layout '" + pdf.string() + "' - 2>/dev/null");
    EXPECT_TRUE(HasLine(printed, "hi")) << printed;

    // Hercules' connection screen in the TN3270 console.
    const Console mvs = OpenFromTree("MVS1");
    ASSERT_NE(mvs.frame, nullptr) << Log();
    EXPECT_TRUE(WaitScreen(mvs, [](const std::string& screen, uint32_t) {
        return screen.find("Hercules") != std::string::npos && screen.find("Device number") != std::string::npos;
    })) << ScreenText(mvs.Doc()) << s_rig->Tail();

    // The same client over the local socket, then over the serial line.
    AddServer("LOCAL1", std::make_unique<CSvrConIpc>());
    auto serial = std::make_unique<CSvrConSerial>();
    constexpr uint32_t kClientLinePort = 4;
    serial->m_pSerialCfg->m_nComPort = kClientLinePort;
    serial->m_pSerialCfg->m_nBaudRate = 38400;
    AddServer("SERIAL1", std::move(serial));
    m_frame->UpdateSessionTree();
    // A user is logged on once at a time: the next logon waits until the
    // server has logged this one off.
    size_t loggedOff = LoggedOff();
    ASSERT_TRUE(Disconnect("KVN1")) << Log();
    ASSERT_TRUE(WaitFor([&] { return LoggedOff() > loggedOff; })) << s_rig->Tail();
    EXPECT_TRUE(WaitFor([&] { return m_starter->Count() == 0; }));

    CDeviceIpc::SetPipeFolder((s_rig->Base() / "pipes").string());
    ASSERT_TRUE(LogOn("LOCAL1")) << Log() << s_rig->Tail();
    EXPECT_TRUE(WaitFor([&] { return ShowsTheSessions(*m_frame->FindConfigServer("LOCAL1")); }))
        << testing::PrintToString(TreeChildren(*m_frame->FindConfigServer("LOCAL1")));
    loggedOff = LoggedOff();
    ASSERT_TRUE(Disconnect("LOCAL1")) << Log();
    ASSERT_TRUE(WaitFor([&] { return LoggedOff() > loggedOff; })) << s_rig->Tail();

    ASSERT_TRUE(LogOnOverTheLine("SERIAL1", kClientLinePort)) << Log() << s_rig->Tail();
    EXPECT_TRUE(WaitFor([&] { return ShowsTheSessions(*m_frame->FindConfigServer("SERIAL1")); }))
        << testing::PrintToString(TreeChildren(*m_frame->FindConfigServer("SERIAL1")));
    // The pseudo-terminal drops no line when the client leaves: the server
    // logs the user off at its stop.
    ASSERT_TRUE(Disconnect("SERIAL1")) << Log();
}

} // namespace
} // namespace acceptance
