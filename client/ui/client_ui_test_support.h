#pragma once
// What the main window's tests share: the offscreen application, a link
// handler that records what is posted to it, a logged-on server, and the
// client's own main window run against a server.
#include "basui/comm_handler.h"
#include "basui/ui/kvn_msg_box.h"
#include "clicom/client_mgr.h"
#include "clicom/server_comm_handler.h"
#include "client/client_catalogue.h"
#include "client/client_command_line.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_msg_boxes.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "consol/host_session_doc.h"
#include "consol/host_session_thread.h"
#include "consol/ui/gui_console_starter.h"
#include "platform/message_queue.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidgetItem>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

inline QApplication& TestApp()
{
    static int argc = 1;
    static char name[] = "client_ui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Records immediate posts: (message id, hAcp, value).
class CRecordingHandler : public CCommHandler {
public:
    bool PostImmediateMessageToHandler(uint32_t messageId, uintptr_t wParam, uintptr_t lParam) override
    {
        m_posts.emplace_back(messageId, static_cast<uint32_t>(wParam), static_cast<uint32_t>(lParam));
        return true;
    }
    size_t Count(uint32_t messageId, uint32_t value) const
    {
        size_t n = 0;
        for (const auto& [id, hAcp, v] : m_posts)
            n += id == messageId && v == value ? 1 : 0;
        return n;
    }
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> m_posts;
};

// Makes a server logged on over handler.
inline void LogOn(CServerDescriptor& server, CCommHandler& handler, uint32_t hServer)
{
    server.m_pConnectBind = std::make_shared<CServerConnectBind>();
    server.m_pConnectBind->m_pServer = &server;
    server.m_pConnectBind->m_pHandler = &handler;
    server.m_nConnectState = SVRSTATE_LOGGEDON;
    server.m_bConnected = true;
    server.m_hServer = hServer;
}

// Serves the main thread's messages as the application does: each message
// goes to the window (after `look`, when given, has seen it), or its payload
// is released when no window takes it.
inline void PumpMainframe(kvn::MessageQueue& ui, CKvnClientMainframe* frame,
                          const std::function<void(const kvn::Message&)>& look = {})
{
    QApplication::processEvents();
    ui.runUntilIdle([&](const kvn::Message& m) {
        if (look)
            look(m);
        if (!frame) {
            CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
        } else if (m.id == ACP_BASUI_MSGBOXDELETE) {
            frame->OnMsgBoxDelete(m.wParam, m.lParam);
        } else if (!frame->DispatchAcpMessage(m.id, m.wParam, m.lParam)) {
            CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
        }
    });
    QApplication::processEvents();
}

// Pumps until the condition holds or the seconds have passed.
inline bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& cond, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pump();
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A message box on the screen has text in one of its labels.
inline bool BoxShowing(const CClientMsgBoxes& boxes, const std::string& text)
{
    for (CKvnMsgBox* box : boxes.OpenBoxes())
        for (QLabel* label : box->findChildren<QLabel*>())
            if (label->text().toStdString().find(text) != std::string::npos)
                return true;
    return false;
}

// As an operator waits for a box: true once a box shows text; the box in
// front that shows something else is answered (OK), so the boxes waiting
// behind it come up. For WaitFor, whose pump opens the next box.
inline bool BoxComes(CClientMsgBoxes& boxes, const std::string& text)
{
    if (BoxShowing(boxes, text))
        return true;
    for (CKvnMsgBox* box : boxes.OpenBoxes())
        box->OnOK();
    return false;
}

// Adds a TCP/IP server connection under each name (no host: the tests link
// them themselves).
inline void AddTcpIpServers(CKvnClientConfig& config, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        auto tcpip = std::make_unique<CSvrConTcpIp>();
        tcpip->m_nConnectionType = SVRCON_TCPIP;
        server->SetConnection(std::move(tcpip));
        config.AddServer(std::move(server));
    }
}

// The client as the application runs it: the main thread's queue, the
// configuration, the manager and the main window, and where a fixture asks
// for them the consoles. A fixture derives from it, adds its servers to
// m_config and calls StartClient; StopClient ends it all but the consoles,
// which EndConsoles ends once they have gone with their links.
class ClientWindowHarness {
protected:
    // What the client sets up before any of its objects exist.
    static void PrepareClient()
    {
        TestApp();
        RegisterAcpMessages();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        ClientShutdownEvent().reset();
    }

    static std::unique_ptr<CSvrConTcpIp> LoopbackConnection(int port)
    {
        auto tcpip = std::make_unique<CSvrConTcpIp>();
        tcpip->m_strHost = "127.0.0.1";
        tcpip->m_nPort = static_cast<uint32_t>(port);
        return tcpip;
    }

    void AddServer(const std::string& name, std::unique_ptr<CServerConnection> connection)
    {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        server->SetConnection(std::move(connection));
        m_config.AddServer(std::move(server));
    }

    // The manager and the window over the servers in m_config; the window
    // keeps its settings in iniPath.
    void StartClient(const std::string& iniPath)
    {
        m_ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        RegisterClientThread(KVCLIDEST_APP, m_ui->threadId());
        m_mgr = std::make_unique<CClientMgr>(&m_line);
        ASSERT_TRUE(m_mgr->Init());
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, iniPath));
        m_frame->SetCommandLine(&m_line, false);
        m_frame->show();
    }

    // The consoles the client opens, each with its frame on the platform.
    void StartConsoles()
    {
        m_starter =
            std::make_unique<kvn::consol::CGuiConsoleStarter>([] { return kvn::consol::ConsoleSettings{}; }, false);
        CServerCommHandler::SetDefaultConsoleStarter(m_starter->Starter());
    }

    void EndConsoles()
    {
        CServerCommHandler::SetDefaultConsoleStarter({});
        m_starter.reset();
    }

    // No console is open any more (or none was ever started).
    bool ConsolesGone() const { return !m_starter || m_starter->Count() == 0; }

    // The console's screen as text, one row after another; empty without
    // that console.
    std::string ConsoleText(size_t index) const
    {
        CHostSessionThread* console = m_starter && index < m_starter->Count() ? m_starter->ConsoleOf(index) : nullptr;
        CHostSessionDoc* doc = console ? console->GetDocument() : nullptr;
        std::string text;
        if (doc)
            for (uint32_t cell : doc->Cells())
                text.push_back(static_cast<char>(cell & 0xFF));
        return text;
    }

    // The texts of the items under the server's item in the Servers and
    // Sessions bar.
    static std::vector<std::string> TreeChildren(const CServerDescriptor& server)
    {
        std::vector<std::string> names;
        auto* item = static_cast<QTreeWidgetItem*>(server.m_hTreeItem);
        for (int i = 0; item && i < item->childCount(); ++i)
            names.push_back(item->child(i)->text(0).toStdString());
        return names;
    }

    // The links end first and their ends reach the window (and, when given,
    // linksGone holds: what went with the links has gone too), then the
    // manager's thread; the window goes last.
    void StopClient(const std::function<bool()>& linksGone = {})
    {
        if (m_mgr && m_mgr->GetState() == MGR_STATE_RUNNING) {
            ::PostAcpMessage(KVCLIDEST_CLIMGR, ACP_CLIMGR_SHUTSYSTEM, 0, 0);
            EXPECT_TRUE(WaitFor([] { return ClientShutdownEvent().isSet(); }));
        }
        if (m_ui) {
            if (linksGone) {
                EXPECT_TRUE(WaitFor(linksGone));
            }
            Pump();
        }
        m_mgr.reset();
        m_frame.reset();
        if (m_ui) {
            UnregisterClientThread(KVCLIDEST_APP, m_ui->threadId());
            for (const kvn::Message& m : m_ui->close(0))
                CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
            m_ui.reset();
        }
        QApplication::processEvents();
    }

    void Pump(const std::function<void(const kvn::Message&)>& look = {}) { PumpMainframe(*m_ui, m_frame.get(), look); }

    bool WaitFor(const std::function<bool()>& cond, int seconds = 60)
    {
        return PumpUntil([&] { Pump(); }, cond, seconds);
    }

    // As WaitFor, with look shown every message served.
    bool WaitFor(const std::function<bool()>& cond, const std::function<void(const kvn::Message&)>& look,
                 int seconds = 60)
    {
        return PumpUntil([&] { Pump(look); }, cond, seconds);
    }

    CServerDescriptor& Server(size_t i = 0) { return *m_config.GetServers()[i]; }

    // The server's connect state is state and no request is under way.
    bool WaitForState(size_t i, uint32_t state, int seconds = 60)
    {
        return WaitFor([&] { return Server(i).m_nConnectState == state && !Server(i).m_bBusy; }, seconds);
    }

    // A message box on the screen has text in one of its labels.
    bool BoxShows(const std::string& text) const { return BoxShowing(m_frame->MsgBoxes(), text); }
    // The box with text comes up, the boxes in front of it answered.
    bool BoxComes(const std::string& text) { return ::BoxComes(m_frame->MsgBoxes(), text); }

    // The texts of the message boxes on the screen, one a line, for a
    // failure's message.
    std::string OpenBoxTexts() const
    {
        std::string texts;
        for (CKvnMsgBox* box : m_frame->MsgBoxes().OpenBoxes())
            for (QLabel* label : box->findChildren<QLabel*>())
                if (!label->text().isEmpty())
                    texts += label->text().toStdString() + "\n";
        return texts;
    }

    // The operator's Connect on the server, then its prompt filled in and
    // confirmed; false when no prompt showed.
    bool ConnectAndLogOn(const std::string& name, const std::string& userId, const std::string& password)
    {
        if (!m_frame->SetCurrentServerConnection(name))
            return false;
        m_frame->OnServerConnect();
        return AnswerLogonPrompt(name, userId, password);
    }

    // The server's logon prompt, once it shows, filled in and confirmed;
    // false when it never showed.
    bool AnswerLogonPrompt(const std::string& name, const std::string& userId, const std::string& password)
    {
        CLoginPromptDlg* prompt = nullptr;
        if (!WaitFor([&] {
                prompt = m_frame->FindLoginPromptDlg(name);
                return prompt && prompt->isVisible();
            }))
            return false;
        prompt->findChild<QLineEdit*>(QString::number(CLoginPromptDlg::IDC_USERID))
            ->setText(QString::fromStdString(userId));
        prompt->findChild<QLineEdit*>(QString::number(CLoginPromptDlg::IDC_PASSWORD))
            ->setText(QString::fromStdString(password));
        prompt->OnOK();
        return true;
    }

    const CClientCommandLine m_line{};
    CKvnClientConfig m_config;
    std::shared_ptr<kvn::MessageQueue> m_ui;
    std::unique_ptr<CClientMgr> m_mgr;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    std::unique_ptr<kvn::consol::CGuiConsoleStarter> m_starter;
};
