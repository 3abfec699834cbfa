// The console windows on a running kvserver: the client's main window and
// client manager in this process log on through the prompt, and consoles
// open through the link's select with the client's console starter (their
// windows on the offscreen platform). The Message Collector console shows
// a line a sender hands to socat; keys typed into the console of the telnet
// VT session to Debian's telnetd reach the shell, whose echo and answer
// appear in the console's rows; File Save writes that screen into the save
// folder and says so in its box.
#include "acceptance/kvserver_rig.h"
#include "acceptance/road_common.h"

#include "acp/acp_ids.h"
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
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/screen_save.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_console_starter.h"
#include "consol/ui/host_session_view.h"
#include "log/log_test_dir.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"
#include "tools/mkconfig/starter_config.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace acceptance {
namespace {

class ConsoleRoad : public LogDirTest {
protected:
    static void SetUpTestSuite()
    {
        for (const char* program : {"socat", "/usr/sbin/telnetd", "/usr/bin/setpriv"})
            if (!HavePeer(program)) {
                s_skip = std::string(program) + " is installed by scripts/install-deps";
                return;
            }
        s_rig = new KvserverRig;
        s_telnetd = new Telnetd(s_rig->Base());
        if (!s_telnetd->WaitListening())
            s_error = "telnetd does not listen";
        else if (!s_rig->WriteStarter() || !s_rig->AddHost(TelnetVtHost("UNIX1", s_telnetd->Port())))
            s_error = s_rig->Error();
        if (!s_error.empty())
            return;
        s_rig->WriteProfile();
        if (!s_rig->Install() || !s_rig->Start())
            s_error = s_rig->Error();
        else if (!s_rig->WaitForLog("Host Management initialization successful."))
            s_error = "the hosts did not start: " + s_rig->Tail();
    }

    static void TearDownTestSuite()
    {
        if (s_rig) {
            EXPECT_EQ(s_rig->Stop(), 0) << s_rig->Tail();
            EXPECT_EQ(s_rig->LogFilesHolding({kAdminPassword}), std::vector<std::string>{});
        }
        delete s_telnetd;
        s_telnetd = nullptr;
        delete s_rig;
        s_rig = nullptr;
    }

    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
        ASSERT_TRUE(s_error.empty()) << s_error;
        LogDirTest::SetUp();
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
        m_bStarted = true;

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
        EXPECT_TRUE(WaitFor([&] { return m_starter->Count() == 0; }));
        Pump();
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
        const std::string log = Log();
        EXPECT_EQ(log.find(kAdminPassword), std::string::npos);
        kvn::consol::SetSaveDirectory(m_savedDirectory);
        LogDirTest::TearDown();
    }

    // Serves the main thread's messages as the application does.
    void Pump()
    {
        QApplication::processEvents();
        m_ui->runUntilIdle([&](const kvn::Message& m) {
            if (!m_frame) {
                CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
            } else if (m.id == ACP_BASUI_MSGBOXDELETE) {
                m_frame->OnMsgBoxDelete(m.wParam, m.lParam);
            } else if (!m_frame->DispatchAcpMessage(m.id, m.wParam, m.lParam)) {
                CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
            }
        });
        QApplication::processEvents();
    }

    bool WaitFor(const std::function<bool()>& cond, int seconds = 60)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            Pump();
            if (cond())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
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
        CSessionDescriptor* session = nullptr;
        if (!WaitFor([&] { return (session = Server().GetSession(name)) != nullptr; }))
            return {};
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

    static inline KvserverRig* s_rig = nullptr;
    static inline Telnetd* s_telnetd = nullptr;
    static inline std::string s_skip;
    static inline std::string s_error;

    const CClientCommandLine m_line;
    CKvnClientConfig m_config;
    std::shared_ptr<kvn::MessageQueue> m_ui;
    std::unique_ptr<kvn::consol::CGuiConsoleStarter> m_starter;
    std::unique_ptr<CClientMgr> m_mgr;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    std::vector<std::unique_ptr<CAcpRequestBind>> m_bindings;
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
    EXPECT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t) {
        return screen.find("CONSOLE-ROAD-LINE") != std::string::npos;
    })) << Log() << s_rig->Tail();
}

TEST_F(ConsoleRoad, KeysTypedOnTheVtConsoleEchoAndFileSaveWritesTheScreen)
{
    const Console console = OpenConsole("UNIX1");
    ASSERT_NE(console.frame, nullptr) << Log();
    CConsoleMainframe* frame = console.frame;
    CHostSessionView& view = *frame->View();
    // The shell's prompt, then the command typed key by key: the host's
    // echo of the keys and the command's answer come back.
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t) {
        return screen.find_first_of("$#") != std::string::npos;
    })) << Log() << s_rig->Tail();
    TypeText(view, "echo hi");
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t) {
        return screen.find("echo hi") != std::string::npos;
    })) << "the echo of the typed keys\n" << Log() << s_rig->Tail();
    Enter(view);
    ASSERT_TRUE(WaitScreen(console, [](const std::string& screen, uint32_t cols) { return HasRow(screen, cols, "hi"); }))
        << Log() << s_rig->Tail();

    // File Save: the screen into the save folder, box 408 titled with the
    // document title.
    frame->Action(CConsoleMainframe::ID_FILE_SAVE)->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; }));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("UNIX1 on KVN1"));
    const std::string text = box->text().toStdString();
    const std::string prefix = "Session screen saved to ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::filesystem::path saved = text.substr(prefix.size());
    EXPECT_EQ(saved.parent_path(), m_saveFolder);
    EXPECT_EQ(saved.filename().string().rfind("UNIX1_on_KVN1_", 0), 0u) << saved;
    std::ifstream in(saved, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string file = content.str();
    const uint32_t cols = console.Doc().GetCols();
    const uint32_t rows = console.Doc().GetRows();
    ASSERT_EQ(file.size(), size_t{rows} * cols + 2 * (rows - 1));
    // Row by row, the file holds what the console shows.
    bool answered = false;
    for (uint32_t r = 0; r < rows; ++r) {
        std::string row = file.substr(size_t{r} * (cols + 2), cols);
        if (r + 1 < rows)
            EXPECT_EQ(file.substr(size_t{r} * (cols + 2) + cols, 2), "\r\n");
        row.erase(row.find_last_not_of(' ') + 1);
        answered = answered || row == "hi";
    }
    EXPECT_TRUE(answered) << file;
    EXPECT_NE(file.find("echo hi"), std::string::npos) << file;
    box->accept();
    QApplication::processEvents();
}

} // namespace
} // namespace acceptance
