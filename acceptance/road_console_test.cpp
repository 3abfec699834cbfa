// The console windows on a running kvserver: the client's main window and
// client manager in this process log on through the prompt, and consoles
// open through the link's select with the client's console starter (their
// windows on the offscreen platform). The Message Collector console shows
// a line a sender hands to socat, and File Save writes that screen into
// the save folder and says so in its box; keys typed into the console of
// the telnet VT session to Debian's telnetd are to reach the shell, whose
// echo and answer appear in the console's rows.
#include "acceptance/road_common.h"

#include "acp/acp_ids.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_request_bind_list.h"
#include "basui/ui/kvn_msg_box.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/client_mgr.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "clicom/server_comm_handler.h"
#include "config/server_config_files.h"
#include "config/sys_cfg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/screen_save.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "consol/ui/host_session_view.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/testing/hercules_peer.h"
#include "platform/testing/server_process.h"
#include "platform/thread_id.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

bool HavePeer(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const std::string command = "command -v '" + program + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class ServerTree {
public:
    ServerTree()
    {
        char tmpl[] = "/tmp/kvn-console-road-XXXXXX";
        const char* dir = ::mkdtemp(tmpl);
        m_base = dir ? dir : "/tmp/kvn-console-road-failed";
        // The telnetd shell's user may pass through, never look in.
        fs::permissions(m_base, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                        fs::perm_options::replace);
        for (const char* sub : {"config", "run", "xdg"})
            fs::create_directories(m_base / sub);
        fs::permissions(m_base / "run", fs::perms::owner_all, fs::perm_options::replace);
        m_nCollectorPort = kvntest::FreePort();
        m_nClientPort = kvntest::FreePort({m_nCollectorPort});
        m_nTelnetdPort = kvntest::FreePort({m_nCollectorPort, m_nClientPort});
    }
    ~ServerTree()
    {
        if (m_server > 0)
            kvntest::KillProgram(m_server);
        if (m_telnetd > 0) {
            ::kill(-m_telnetd, SIGTERM);
            ::kill(m_telnetd, SIGTERM);
            ::waitpid(m_telnetd, nullptr, 0);
            ::kill(-m_telnetd, SIGKILL);
        }
        if (!::getenv("KVN_KEEP_TEST_TREE"))
            fs::remove_all(m_base);
    }

    // socat running telnetd for every connection, a shell (as nobody when
    // the test runs as root) in place of login.
    bool StartTelnetd()
    {
        const fs::path wrapper = m_base / "telnetd-shell";
        {
            std::ofstream script(wrapper);
            script << "#!/bin/sh\n";
            if (::geteuid() == 0)
                script << "exec /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh\n";
            else
                script << "exec /bin/sh\n";
        }
        fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::replace);
        const std::string listen =
            "TCP-LISTEN:" + std::to_string(m_nTelnetdPort) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string exec = "EXEC:'/usr/sbin/telnetd -h --exec-login=" + wrapper.string() + "',nofork";
        m_telnetd = ::fork();
        if (m_telnetd == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            if (::chdir("/") != 0)
                ::_exit(126);
            ::execlp("socat", "socat", listen.c_str(), exec.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return m_telnetd > 0 && Eventually([&] { return kvntest::Listening(m_nTelnetdPort); });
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
        if (!kvn::SaveServerConfigFile(path, *system).ok())
            return "server configuration not written";
        std::ofstream(m_base / "config" / "kvsvrprf.txt")
            << "SERVER_LOG_TRACE_LEVEL STATE\nFACTORY_ADMIN_PASSWORD \"" << kAdminPassword << "\"\n";
        const std::string command = std::string("bash '") + KVN_SOURCE_DIR + "/scripts/install-base' '" +
                                    KVN_BUILD_DIR + "' '" + m_base.string() + "' >'" +
                                    (m_base / "install.out").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0)
            return "install-base failed: " + kvntest::ReadWholeFile(m_base / "install.out");
        std::ofstream(m_base / "lsan.supp") << "leak:libfontconfig\nleak:_dlerror_run\n";
        std::vector<std::string> env = kvntest::BaseTreeEnvironment(m_base);
        env.push_back(std::string("ASAN_OPTIONS=") + (::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : ""));
        env.push_back(std::string("UBSAN_OPTIONS=") + (::getenv("UBSAN_OPTIONS") ? ::getenv("UBSAN_OPTIONS") : ""));
        m_server = kvntest::StartProgram(m_base / "bin" / "kvserver", m_base / "bin", env, m_base / "stdout", true);
        if (m_server < 0)
            return "kvserver did not start";
        if (!WaitForLog("*****  KORVANE Server Initialization Successful  *****"))
            return "the server did not start: " + Tail() + kvntest::ReadWholeFile(m_base / "stdout");
        if (!WaitForLog("Host Management initialization successful."))
            return "the hosts did not start: " + Tail();
        return {};
    }

    int Stop()
    {
        if (m_server <= 0)
            return -1;
        const int status = kvntest::StopProgram(m_server, std::chrono::seconds(60));
        kvntest::KillProgram(m_server);
        m_server = 0;
        return status;
    }

    static bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(90))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool WaitForLog(const std::string& text) const
    {
        return Eventually([&] { return Log().find(text) != std::string::npos; });
    }
    std::string Log() const { return kvntest::ReadWholeFile(m_base / "logs" / "kvserver.log"); }
    std::string Tail() const
    {
        const std::string log = Log();
        std::string tail = log.size() > 6000 ? log.substr(log.size() - 6000) : log;
        for (char& c : tail)
            if ((c < 0x20 && c != '\n') || c == 0x7F)
                c = '.';
        return "\n--- the server log's end ---\n" + tail;
    }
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

private:
    fs::path m_base;
    int m_nCollectorPort = 0;
    int m_nClientPort = 0;
    int m_nTelnetdPort = 0;
    pid_t m_server = 0;
    pid_t m_telnetd = 0;
};

class ConsoleRoad : public LogDirTest {
protected:
    static void SetUpTestSuite()
    {
        for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
            if (!HavePeer(program)) {
                s_skip = std::string(program) + " is installed by scripts/install-deps";
                return;
            }
        s_rig = new ServerTree;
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
        TestApp();
        RegisterAcpMessages();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        ClientShutdownEvent().reset();
        m_saveFolder = m_root / "save";
        m_savedDirectory = kvn::consol::GetSaveDirectory();
        kvn::consol::SetSaveDirectory(m_saveFolder.string());
        m_starter = std::make_unique<kvn::consol::CGuiConsoleStarter>(
            [] { return kvn::consol::ConsoleSettings{}; }, false);
        CServerCommHandler::SetDefaultConsoleStarter(m_starter->Starter());
        m_ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_APP, m_ui->threadId());
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = "KVN1";
        auto tcpip = std::make_unique<CSvrConTcpIp>();
        tcpip->m_strHost = "127.0.0.1";
        tcpip->m_nPort = static_cast<uint32_t>(s_rig->ClientPort());
        server->SetConnection(std::move(tcpip));
        m_config.AddServer(std::move(server));
        m_mgr = std::make_unique<CClientMgr>(&m_line);
        ASSERT_TRUE(m_mgr->Init());
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->SetCommandLine(&m_line, false);
        m_frame->show();

        // The logon through the prompt, as an operator gives it.
        ASSERT_TRUE(m_frame->SetCurrentServerConnection("KVN1"));
        m_frame->OnServerConnect();
        CLoginPromptDlg* prompt = nullptr;
        ASSERT_TRUE(WaitFor([&] {
            prompt = m_frame->FindLoginPromptDlg("KVN1");
            return prompt && prompt->isVisible();
        })) << Log();
        prompt->findChild<QLineEdit*>(QString::number(CLoginPromptDlg::IDC_USERID))
            ->setText(QString::fromLatin1(kvn::kStarterAdminUser));
        prompt->findChild<QLineEdit*>(QString::number(CLoginPromptDlg::IDC_PASSWORD))
            ->setText(QString::fromLatin1(kAdminPassword));
        prompt->OnOK();
        ASSERT_TRUE(WaitFor([&] { return Server().m_nConnectState == SVRSTATE_LOGGEDON && !Server().m_bBusy; }))
            << Log() << s_rig->Tail();
    }

    void TearDown() override
    {
        if (!m_bStarted)
            return;
        // The links end first, taking their consoles with them, and their
        // ends reach the window; then the manager's thread, the window and
        // the starter once every console has gone.
        if (m_mgr && m_mgr->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }));
        }
        if (m_ui) {
            EXPECT_TRUE(WaitFor([&] { return !m_starter || m_starter->Count() == 0; }));
            Pump();
        }
        m_mgr.reset();
        m_frame.reset();
        CServerCommHandler::SetDefaultConsoleStarter({});
        m_starter.reset();
        if (m_ui) {
            UnregisterClientThread(KVCLIDEST_APP, m_ui->threadId());
            for (const kvn::Message& m : m_ui->close(0))
                CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
        }
        QApplication::processEvents();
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

    CServerDescriptor& Server() { return *m_config.GetServers()[0]; }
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

    const CClientCommandLine m_line;
    CKvnClientConfig m_config;
    std::shared_ptr<kvn::MessageQueue> m_ui;
    std::unique_ptr<kvn::consol::CGuiConsoleStarter> m_starter;
    std::unique_ptr<CClientMgr> m_mgr;
    std::unique_ptr<CKvnClientMainframe> m_frame;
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

} // namespace
} // namespace acceptance
