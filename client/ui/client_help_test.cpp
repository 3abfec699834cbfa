// The client's help on Qt's offscreen platform: every dialog, page, bar and
// window the client builds gives its help ids, and the client's help file
// has a topic for each; Help Topics opens the contents; F1 on a control of
// a dialog shows that control's topic.
#include "basui/ui/help_test_support.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_help_window.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/server_status_dlg.h"
#include "client/client_catalogue.h"
#include "client/client_messages.h"
#include "client/editor/adapter_dlgs.h"
#include "client/editor/class_dlg.h"
#include "client/editor/client_sheet_pages.h"
#include "client/ui/client_ui_test_support.h"
#include "client/editor/clients_page.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/group_dlg.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/log_dialog.h"
#include "client/ui/log_level_dlg.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/editor/macro_page.h"
#include "client/editor/notification_page.h"
#include "client/editor/peers_page.h"
#include "client/editor/protocol_3270_dlgs.h"
#include "client/editor/protocol_dlgs.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/rexx_msg_box.h"
#include "client/ui/rexx_prompt_dlg.h"
#include "client/ui/script_confirm_dlg.h"
#include "client/editor/script_ports_dlg.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/server_desc_dlg.h"
#include "client/ui/ses_dlg.h"
#include "basui/ui/kvn_status_bar.h"
#include "client/editor/session_attr_dlg.h"
#include "client/editor/session_page.h"
#include "client/editor/system_page.h"
#include "client/editor/time_acq_dlg.h"
#include "client/ui/user_confirm_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/ui/user_send_msg_dlg.h"
#include "acp/acp.h"
#include "acp/acp_msg_prompt.h"
#include "config/host_cfg.h"
#include "server/message_catalogue.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"
#include "consol/ui/connect_dialogs.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using kvn::help::ControlHelpId;

// Every window of the client that has help ids, built as the client builds
// it (the pages without their configuration: their controls exist once
// they are constructed).
struct ClientWindows {
    CSysCfg sys;
    CUserCfg users;
    CKvnClientConfig config;
    CHostCfg host;
    std::vector<std::unique_ptr<QWidget>> windows;

    template <class T, class... Args>
    T* Add(Args&&... args)
    {
        auto window = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = window.get();
        windows.push_back(std::move(window));
        return raw;
    }

    ClientWindows()
    {
        // The client sheet's pages and dialogs.
        Add<CServerDescPropertyPage>(config);
        Add<CCliGeneralPropertyPage>(config);
        Add<CServerDescDlg>();
        Add<CLogDialog>();
        Add<CSerialDirectCfgDlg>();
        Add<CClientModemCfgDlg>();
        // The server sheet's pages and dialogs.
        Add<CAllUsersDlg>();
        Add<CAllGroupsDlg>();
        Add<CClassPropertyPage>();
        Add<CUserDlg>();
        Add<CUserAccessDlg>();
        Add<CTcpipRestrictionDlg>();
        Add<CUserNotificationDlg>();
        Add<CGroupDlg>();
        Add<CClassDialog>();
        Add<CSessionPropertyPage>();
        Add<CSessionAttrDlg>(host, true);
        Add<CSesn3270CfgDlg>();
        Add<CVtamTerminalCfgDlg>();
        Add<CSesnTN3270CfgDlg>();
        Add<CGenericProtocolCfgDlg>();
        Add<CVtProtocolCfgDlg>();
        Add<CProtoMsgColCfgDlg>();
        Add<CTelnetCfgDlg>();
        Add<CAttachmateIsaCfgDlg>();
        Add<CTn3270ConCfg>();
        Add<CQel3270AdapterCfgDlg>();
        Add<CIrma3tCfgDlg>();
        Add<CAttachmatePciCfgDlg>();
        Add<CKbMacroPropertyPage>();
        Add<CPfkMacroCfgDlg>();
        Add<CSystemPropertyPage>();
        Add<CTimeAcqCfgDlg>();
        Add<CScriptPortsCfgDlg>();
        Add<CClientsPropertyPage>();
        Add<CPeersPropertyPage>();
        Add<CPeerDialog>();
        Add<CNotificationPropertyPage>();
        // The main window's dialogs and boxes.
        Add<CLoginPromptDlg>(nullptr, 1, nullptr, "ALPHA", 18, "");
        Add<CNewPswConfirmDlg>(nullptr, 1, nullptr, "ALPHA", "JANE", "old", "new");
        Add<CUserSendMsgDlg>(nullptr);
        Add<CLogLevelDlg>();
        CAcpPromptRequest* request =
            CAcpPromptRequest::CreateAcpPromptRequest(77, "CHECK.REX", "Go on?", 0, ACP_PROMPT_ALL_RESPONDERS, "JANE");
        Add<CRexxPromptDlg>(*request, nullptr, "ALPHA", nullptr);
        request->Release();
        Add<CRexxMsgBox>(1, "NOTE.REX", "ALPHA", "Look", 0)->OnInitDialog();
        // The bars, on their own and in the main window, and a server's
        // status panel.
        auto* sessions = Add<CSesDlg>();
        sessions->Create(nullptr, CSesDlg::IDD, 0, 59396, 0);
        auto* scripts = Add<CRexDlg>();
        scripts->Create(nullptr, CRexDlg::IDD, 0, 59398, 0);
        auto* usersBar = Add<CUserControlDlg>();
        usersBar->Create(nullptr, CUserControlDlg::IDD, 0, 59399, 0);
        Add<CScriptConfirmDlg>(scripts);
        Add<CUserConfirmDlg>(usersBar);
        auto* status = Add<CServerStatusDlg>();
        status->Create(nullptr, CServerStatusDlg::IDD, 0, 59400, 0);
        // The consoles' connect dialogs.
        Add<kvn::consol::CTelConDlg>();
        Add<kvn::consol::CTN3270ConDlg>();
    }
};

// The label an operator reads beside a control (for the dump below).
std::string TextOf(const QWidget* widget)
{
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text().toStdString();
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text().toStdString();
    if (const auto* group = qobject_cast<const QGroupBox*>(widget))
        return group->title().toStdString();
    for (const QLabel* label : widget->window()->findChildren<const QLabel*>()) {
        if (label->buddy() == widget)
            return label->text().toStdString();
    }
    if (const QWidget* parent = widget->parentWidget()) {
        for (const QFormLayout* form : parent->findChildren<const QFormLayout*>()) {
            if (const QWidget* label = form->labelForField(const_cast<QWidget*>(widget)))
                if (const auto* l = qobject_cast<const QLabel*>(label))
                    return l->text().toStdString();
        }
    }
    return "";
}

class ClientHelpTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        ASSERT_EQ(m_help.Error(), "");
    }
    void TearDown() override
    {
        m_frame.reset();
        CKvnMsgBox::SetStringLookup(nullptr);
        LogDirTest::TearDown();
    }

    CKvnClientMainframe& Frame()
    {
        if (!m_frame) {
            m_frame = std::make_unique<CKvnClientMainframe>();
            EXPECT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
            m_frame->show();
        }
        return *m_frame;
    }

    static void F1On(QWidget* widget)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
        QApplication::sendEvent(widget, &press);
    }

    // The application comes first: the help watches its keys and clicks
    // through a filter on the application, as it does in the client.
    QApplication& m_app{TestApp()};
    // The client's help, read from the help folder beside the test's folder
    // as the program reads it beside its own.
    CKvnHelp m_help{"kvclient.hlp"};
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
};

TEST_F(ClientHelpTest, EveryHelpIdOfEveryWindowHasATopic)
{
    ClientWindows all;
    std::vector<uint32_t> ids;
    for (const auto& window : all.windows) {
        const std::vector<uint32_t> own = kvn_test::HelpIdsOf(window.get());
        SCOPED_TRACE(window->metaObject()->className());
        EXPECT_FALSE(own.empty());
        ids.insert(ids.end(), own.begin(), own.end());
        if (std::getenv("KVN_HELP_DUMP")) {
            for (const QWidget* w : window->findChildren<const QWidget*>()) {
                if (CKvnHelp::ControlIdOf(w)) {
                    const CKvnHelp::Request r = CKvnHelp::Resolve(w);
                    std::printf("%s\t%s\t%s\n", kvn::help::AnchorOfHelpId(r.ControlHelpId()).c_str(),
                                w->metaObject()->className(), TextOf(w).c_str());
                }
            }
        }
    }
    // The main window with its bars.
    const std::vector<uint32_t> frame = kvn_test::HelpIdsOf(&Frame());
    ids.insert(ids.end(), frame.begin(), frame.end());
    for (const uint32_t id : {0x20067u, 0x2008Bu, 0x2008Du, 0x2008Eu})
        EXPECT_NE(std::find(frame.begin(), frame.end(), id), frame.end()) << kvn::help::AnchorOfHelpId(id);
    // Every message that opens a box: the client's own, and those a server
    // tells its users.
    size_t boxed = 0;
    for (uint32_t number = 0; number < 100000; ++number) {
        std::string text;
        const AcpMessageNumber decoded = CAcp::DecodeMessageId(number);
        const bool clients = !LoadServerMessage(number, text) || decoded.users;
        if (LoadClientMessage(number, text) && clients && decoded.level >= 10 && decoded.level <= 40) {
            ids.push_back(kvn::help::MessageHelpId(number));
            ++boxed;
        }
    }
    EXPECT_GT(boxed, 50u);
    EXPECT_EQ(kvn_test::MissingTopics(m_help.File(), ids), "");
}

// The help ids the dialogs are documented to answer with, where they are
// not the ones the template and the control make.
TEST_F(ClientHelpTest, DialogsAnswerWithTheirDocumentedHelpIds)
{
    ClientWindows all;
    const struct {
        const char* window; // the window's template
        uint32_t id;
    } cases[] = {
        {"148", ControlHelpId(148, 1028)}, // User Restrictions
        {"148", ControlHelpId(148, 1346)},
        {"184", ControlHelpId(184, 1351)}, // TCP/IP Restriction
        {"149", ControlHelpId(149, 1037)}, // User Notification
        {"147", ControlHelpId(147, 1473)}, // User Properties
        {"150", ControlHelpId(150, 1150)}, // User Group Properties
        {"168", ControlHelpId(150, 1198)}, // Class Properties: the group dialog's numbers
        {"168", ControlHelpId(150, 1205)},
        {"144", ControlHelpId(105, 1011)}, // Users page
        {"145", ControlHelpId(106, 1015)}, // User Groups page
        {"167", ControlHelpId(144, 1190)}, // Session Classes page
        {"139", 0x2008B},                  // the bars' command help
        {"141", 0x2008D},
        {"142", 0x2008E},
        {"304", 0x20130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kvn::help::AnchorOfHelpId(c.id));
        std::vector<uint32_t> ids;
        for (const auto& window : all.windows) {
            if (CKvnHelp::TemplateOf(window.get()) == std::atoi(c.window)) {
                const std::vector<uint32_t> own = kvn_test::HelpIdsOf(window.get());
                ids.insert(ids.end(), own.begin(), own.end());
            }
        }
        EXPECT_NE(std::find(ids.begin(), ids.end(), c.id), ids.end());
        EXPECT_TRUE(m_help.File().HasTopic(c.id));
    }
}

TEST_F(ClientHelpTest, F1OnAControlOfADialogShowsItsTopic)
{
    CUserAccessDlg restrictions;
    CGroupDlg group;
    CServerDescDlg server;
    CClassDialog classes;
    const struct {
        QWidget* control;
        const char* topic;
    } cases[] = {
        {restrictions.findChild<QWidget*>("1036"), "ctl-148-1036"},
        {group.findChild<QWidget*>("1470"), "ctl-150-1470"},
        {server.findChild<QWidget*>("1325"), "ctl-182-1325"},
        {classes.findChild<QWidget*>("1198"), "ctl-150-1198"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        ASSERT_NE(c.control, nullptr);
        c.control->window()->show();
        F1On(c.control);
        EXPECT_EQ(m_help.PopupAnchor(), c.topic);
        ASSERT_NE(m_help.Popup(), nullptr);
        EXPECT_TRUE(m_help.Popup()->isVisible());
        EXPECT_EQ(m_help.Window(), nullptr);
    }
}

TEST_F(ClientHelpTest, MainWindowHelpCommands)
{
    CKvnClientMainframe& frame = Frame();
    // Help Topics: the menu entry and the toolbar button, enabled.
    QAction* topics = frame.Action(CKvnClientMainframe::ID_HELP_FINDER);
    ASSERT_NE(topics, nullptr);
    EXPECT_TRUE(topics->isEnabled());
    EXPECT_TRUE(frame.findChild<QToolBar*>()->actions().contains(topics));
    topics->trigger();
    ASSERT_NE(m_help.Window(), nullptr);
    EXPECT_TRUE(m_help.Window()->isVisible());
    EXPECT_EQ(m_help.Window()->CurrentAnchor(), "contents");

    // F1 with the Sessions tree in focus: the tree's topic.
    auto* tree = frame.findChild<QTreeWidget*>("1004");
    ASSERT_NE(tree, nullptr);
    tree->setFocus();
    frame.Action(CKvnClientMainframe::ID_HELP)->trigger();
    EXPECT_EQ(m_help.PopupAnchor(), "ctl-139-1004");
    // Context help, then a click on the Users bar: its page.
    frame.Action(CKvnClientMainframe::ID_CONTEXT_HELP)->trigger();
    EXPECT_TRUE(m_help.InContextHelpMode());
    QWidget* users = frame.UsersBar();
    ASSERT_NE(users, nullptr);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), users->mapToGlobal(QPointF(1, 1)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(users, &press);
    EXPECT_EQ(m_help.Window()->CurrentAnchor(), "page-142");
}

// Shift+F1, then a click on a toolbar button: the topic of the button's own
// command, one for each. The buttons' pictures differ, and What's This
// shows its key in the Help menu.
TEST_F(ClientHelpTest, EachToolbarButtonHasItsCommandsTopicAndPicture)
{
    CKvnClientMainframe& frame = Frame();
    QToolBar* toolbar = frame.findChild<QToolBar*>();
    ASSERT_NE(toolbar, nullptr);
    std::set<std::string> anchors;
    std::vector<QImage> pictures;
    for (QAction* action : toolbar->actions()) {
        if (action->isSeparator())
            continue;
        SCOPED_TRACE(action->objectName().toStdString());
        QWidget* button = toolbar->widgetForAction(action);
        ASSERT_NE(button, nullptr);
        frame.Action(CKvnClientMainframe::ID_CONTEXT_HELP)->trigger();
        ASSERT_TRUE(m_help.InContextHelpMode());
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), button->mapToGlobal(QPointF(2, 2)),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(button, &press);
        EXPECT_EQ(m_help.PopupAnchor(), "ctl-103-" + action->objectName().toStdString());
        anchors.insert(m_help.PopupAnchor());
        pictures.push_back(action->icon().pixmap(16, 16).toImage());
        EXPECT_FALSE(pictures.back().isNull());
    }
    EXPECT_EQ(anchors.size(), 7u);
    for (size_t i = 0; i < pictures.size(); ++i)
        for (size_t j = i + 1; j < pictures.size(); ++j)
            EXPECT_NE(pictures[i], pictures[j]) << i << " and " << j;
    QAction* whatsThis = frame.Action(CKvnClientMainframe::ID_CONTEXT_HELP);
    bool inHelpMenu = false;
    for (QAction* menu : frame.menuBar()->actions())
        if (menu->menu() && menu->menu()->actions().contains(whatsThis))
            inHelpMenu = true;
    EXPECT_TRUE(inHelpMenu);
    EXPECT_EQ(whatsThis->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F1));
}

// A menu item's prompt leaves the status bar with the pointer leaving the
// menu, and the message shown before comes back.
TEST_F(ClientHelpTest, AMenuPromptGoesWhenThePointerLeavesTheMenu)
{
    CKvnClientMainframe& frame = Frame();
    frame.StatusBar()->SetPaneText(0, "KV06103 Logon successful");
    QMenu* view = nullptr;
    for (QAction* menu : frame.menuBar()->actions())
        if (menu->menu() && menu->text() == "&View")
            view = menu->menu();
    ASSERT_NE(view, nullptr);
    view->popup(QPoint(10, 10));
    QApplication::processEvents();
    frame.Action(CKvnClientMainframe::ID_VIEW_USERS)->showStatusText(&frame);
    EXPECT_EQ(frame.StatusBar()->currentMessage(), "Show or hide KORVANE Users");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view, &leave);
    EXPECT_EQ(frame.StatusBar()->currentMessage(), "KV06103 Logon successful");
    frame.Action(CKvnClientMainframe::ID_VIEW_USERS)->showStatusText(&frame);
    view->hide();
    EXPECT_EQ(frame.StatusBar()->currentMessage(), "KV06103 Logon successful");
}

} // namespace
