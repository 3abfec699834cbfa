// The main window's display rules on Qt's offscreen platform: which server
// messages change the panel, the status bar and open a box.
#include "server/ui/kvn_server_mainframe.h"

#include "acp/acp.h"
#include "acp/acp_ids.h"
#include "basui/kvn_profile.h"
#include "basui/ui/help_test_support.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_help_window.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/server_status_dlg.h"
#include "server/kvcid.h"
#include "server/message_catalogue.h"
#include "server/ui/kvn_server_app.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QListWidget>
#include <QMenuBar>
#include <QToolBar>
#include <QTimer>

#include <memory>

namespace {

QApplication& App()
{
    static int argc = 1;
    static char name[] = "server_gui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

class MainframeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        App();
        m_pFrame = std::make_unique<CKvnServerMainframe>(m_app);
        ASSERT_TRUE(m_frame().Create());
    }

    // Shows a message; returns the template of the box it opened (the box is
    // closed at once), or 0 when none opened.
    int Show(uint32_t number)
    {
        int opened = 0;
        QTimer::singleShot(0, [&] {
            if (auto* box = dynamic_cast<CKvnMsgBox*>(QApplication::activeModalWidget())) {
                opened = box->GetTemplateId();
                box->OnOK();
            }
        });
        m_frame().UpdateServerUI(4095, number, nullptr);
        QApplication::processEvents(); // a timer left unfired when no box ran
        return opened;
    }

    CKvnServerMainframe& m_frame() { return *m_pFrame; }

    CKvnServerApp m_app;
    std::unique_ptr<CKvnServerMainframe> m_pFrame;
};

TEST_F(MainframeTest, ErrorTurnsRowShowsTextAndOpensErrorBox)
{
    EXPECT_EQ(Show(3200), CKvnMsgBox::IDD_KVN_ERROR);
    EXPECT_EQ(m_frame().StatusPanel()->Rows().GetState(1), CServerStatusRows::STATUS_ERROR);
    EXPECT_FALSE(m_frame().StatusBar()->GetPaneText().empty());
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), 0u); // deleted after its loop
}

TEST_F(MainframeTest, StatusPanelValuesGoToTheUserManagerForEveryoneOrOneConnection)
{
    svrcomtest::ComponentStub userMgr(KVDEST_USERMGR);
    Show(3200); // row 1 turns to error
    Show(3300); // row 2 too
    // The operator's reset of row 1: every subscriber is told.
    m_frame().StatusPanel()->OnStatusReset(1);
    svrcomtest::Posted status;
    ASSERT_TRUE(userMgr.Log().WaitFor(ACP_MESSAGE_SVRSTATUSUPDATE, &status));
    EXPECT_EQ(status.lParam, 0);
    ASSERT_EQ(status.image.size(), 56u);
    const auto word = [&](size_t at) {
        return static_cast<uint32_t>(status.image[at] | status.image[at + 1] << 8 | status.image[at + 2] << 16 |
                                     status.image[at + 3] << 24);
    };
    EXPECT_EQ(word(4), uint32_t{ACP_MESSAGE_SVRSTATUSUPDATE});
    EXPECT_EQ(word(12), 4094u);
    EXPECT_EQ(word(24 + 4), static_cast<uint32_t>(CServerStatusRows::STATUS_INFORMATION));
    EXPECT_EQ(word(24 + 8), static_cast<uint32_t>(m_frame().StatusPanel()->Rows().GetState(2)));

    // A client that asked: its user's handle goes with the status.
    ASSERT_TRUE(m_frame().UpdateSvrStatus(0x50FFE, 0x1234));
    ASSERT_TRUE(userMgr.Log().WaitFor(ACP_MESSAGE_SVRSTATUSUPDATE, &status));
    EXPECT_EQ(status.lParam, 0x1234);
    EXPECT_EQ(word(12), 0x50FFEu);
}

TEST_F(MainframeTest, DisplayRulesByLevel)
{
    const struct {
        uint32_t number;
        int box;
        int row;
        int32_t state;
        bool statusText;
    } cases[] = {
        {3400, 0, 1, CServerStatusRows::STATUS_INFORMATION, false}, // information: panel only
        {17300, CKvnMsgBox::IDD_KVN_WARNING, 5, CServerStatusRows::STATUS_WARNING, true},
        {1100, CKvnMsgBox::IDD_KVN_PRIORITY, -1, 0, true},         // priority: no panel change
        {3700, 0, 1, CServerStatusRows::STATUS_ERROR, false},        // for the users: no box
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        CKvnServerMainframe frame(m_app);
        ASSERT_TRUE(frame.Create());
        int opened = 0;
        QTimer::singleShot(0, [&] {
            if (auto* box = dynamic_cast<CKvnMsgBox*>(QApplication::activeModalWidget())) {
                opened = box->GetTemplateId();
                box->OnOK();
            }
        });
        frame.UpdateServerUI(4095, c.number, nullptr);
        QApplication::processEvents();
        EXPECT_EQ(opened, c.box);
        if (c.row >= 0) {
            EXPECT_EQ(frame.StatusPanel()->Rows().GetState(c.row), c.state);
        }
        EXPECT_EQ(!frame.StatusBar()->GetPaneText().empty(), c.statusText);
    }
}

TEST_F(MainframeTest, ProfileCanHideABoxButNotThePanelChange)
{
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_PLAIN_PROFILE));
    s_pProfile->m_arrHiddenMessages.push_back(3200);
    EXPECT_EQ(Show(3200), 0);
    EXPECT_EQ(m_frame().StatusPanel()->Rows().GetState(1), CServerStatusRows::STATUS_ERROR);
    EXPECT_FALSE(m_frame().StatusBar()->GetPaneText().empty());
    CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE);
}

TEST_F(MainframeTest, CommandsFollowTheApplicationState)
{
    m_app.SetState(APP_STATE_STARTABLE);
    m_frame().UpdateCommandUI();
    EXPECT_TRUE(m_frame().IsStartEnabled());
    EXPECT_FALSE(m_frame().IsStopEnabled());
    m_app.SetState(APP_STATE_RUNNING);
    m_frame().UpdateCommandUI();
    EXPECT_FALSE(m_frame().IsStartEnabled());
    EXPECT_TRUE(m_frame().IsStopEnabled());
    m_app.SetState(APP_STATE_STOPPED);
    m_frame().UpdateCommandUI();
    EXPECT_TRUE(m_frame().IsStartEnabled());
    EXPECT_FALSE(m_frame().IsStopEnabled());
}

// The server's help, read from the help folder beside the test's folder as
// the program reads it beside its own.
TEST_F(MainframeTest, HelpTopicsOpensTheContentsAndF1ExplainsThePanel)
{
    CKvnHelp help("kvserver.hlp");
    ASSERT_EQ(help.Error(), "");
    QAction* topics = nullptr;
    for (QAction* menu : m_frame().menuBar()->actions()) {
        if (menu->text() == "&Help")
            topics = menu->menu()->actions().value(0);
    }
    ASSERT_TRUE(topics);
    EXPECT_EQ(topics->text(), "&Help Topics");
    // The toolbar's last two buttons: Help Topics and context help.
    const QList<QAction*> buttons = m_frame().findChild<QToolBar*>()->actions();
    ASSERT_GE(buttons.size(), 2);
    EXPECT_EQ(buttons[buttons.size() - 2], topics);

    topics->trigger();
    ASSERT_TRUE(help.Window());
    EXPECT_TRUE(help.Window()->isVisible());
    EXPECT_EQ(help.Window()->CurrentAnchor(), "contents");

    // F1 on the status lines shows their topic; context help, then a click
    // on the panel's background, shows the panel's page.
    QWidget* lines = m_frame().StatusPanel()->findChild<QListWidget*>("3004");
    ASSERT_TRUE(lines);
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier);
    QApplication::sendEvent(lines, &f1);
    EXPECT_EQ(help.PopupAnchor(), "ctl-304-3004");
    buttons.back()->trigger();
    EXPECT_TRUE(help.InContextHelpMode());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), m_frame().StatusPanel()->mapToGlobal(QPointF(1, 1)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(m_frame().StatusPanel(), &press);
    EXPECT_EQ(help.Window()->CurrentAnchor(), "page-304");
}

TEST_F(MainframeTest, EveryHelpIdOfTheWindowAndItsBoxesHasATopic)
{
    CKvnHelp help("kvserver.hlp");
    ASSERT_EQ(help.Error(), "");
    std::vector<uint32_t> ids = kvn_test::HelpIdsOf(&m_frame());
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x20130u), ids.end()); // the status panel's page
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x20066u), ids.end()); // the window's
    // Every message the catalogue holds that opens a box.
    size_t boxed = 0;
    for (uint32_t number = 0; number < 100000; ++number) {
        std::string text;
        const AcpMessageNumber decoded = CAcp::DecodeMessageId(number);
        if (LoadServerMessage(number, text) && !decoded.users && decoded.level >= 10 && decoded.level <= 30) {
            ids.push_back(kvn::help::MessageHelpId(number));
            ++boxed;
        }
    }
    EXPECT_GT(boxed, 20u);
    EXPECT_EQ(kvn_test::MissingTopics(help.File(), ids), "");
    EXPECT_TRUE(help.File().HasAnchor("messages"));
}

} // namespace
