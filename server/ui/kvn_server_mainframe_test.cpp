// The main window's display rules on Qt's offscreen platform: which server
// messages change the panel, the status bar and open a box.
#include "server/ui/kvn_server_mainframe.h"

#include "acp/acp_ids.h"
#include "basui/kvn_profile.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/server_status_dlg.h"
#include "server/kvcid.h"
#include "server/ui/kvn_server_app.h"
#include "svrcom/svrcom_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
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

    // A client that asked: its connection goes with the status.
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

} // namespace
