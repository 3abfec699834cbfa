// The Servers and Sessions bar: item look-up, deletions, popups, the
// current server after its item went, the tracking limits.
#include "client/ui/ses_dlg.h"

#include "client/client_config.h"
#include "client/server_descriptor.h"
#include "client/session_descriptor.h"
#include "client/ui/bar_limits.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QScreen>
#include <QTreeWidget>

#include <filesystem>

namespace {

// Gives each test a shown bar over a configuration with two servers, ALPHA and BRAVO, neither with
// sessions. The servers the bar reports as current are collected in m_notified.
class SesDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because Qt widgets need an application object before they are constructed.
        TestApp();
        for (const char* name : {"ALPHA", "BRAVO"}) {
            auto server = std::make_unique<CServerDescriptor>();
            server->m_strName = name;
            m_config.AddServer(std::move(server));
        }
        m_pBar = std::make_unique<CSesDlg>();
        // Must come before InitDlgItems, which reads the servers from this configuration and would
        // otherwise use the registered one.
        m_pBar->SetConfig(&m_config);
        ASSERT_TRUE(m_pBar->Create(nullptr, CSesDlg::IDD, 0, 59396, 0));
        ASSERT_TRUE(m_pBar->InitDlgItems());
        m_pBar->SetCurrentServerNotify([this](CServerDescriptor* s) { m_notified.push_back(s); });
        m_pBar->resize(300, 300);
        m_pBar->show();
        // Lets the pending layout and show events run, so that itemAt and visualItemRect work on
        // real positions.
        QApplication::processEvents();
    }

    // Counts in the configuration's order, which the sorting of the tree does not change.
    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }

    // Adds a session with its item under the server.
    CSessionDescriptor* AddSession(CServerDescriptor& server, const std::string& name, uint32_t h)
    {
        CSessionDescriptor* session = server.AddSession(name, h);
        // InsertSessionItem returns the handle without storing it. The bar's deletions and its
        // look-up of the current session rely on the descriptor having it.
        session->m_hTreeItem = m_pBar->InsertSessionItem(server.m_hTreeItem, session, name, true);
        return session;
    }

    // Declared before the bar and so destroyed after it: the bar holds a plain pointer to the
    // configuration.
    CKvnClientConfig m_config;
    std::unique_ptr<CSesDlg> m_pBar;
    std::vector<CServerDescriptor*> m_notified;
};

// Checks the search over both levels of the tree, and that a different case, a prefix and an empty
// name find nothing.
TEST_F(SesDlgTest, ItemsAreFoundByTheirExactText)
{
    AddSession(Server(0), "Tso1", 1);
    AddSession(Server(1), "CICS", 2);
    struct Case {
        const char* name;
        void* expected;
    };
    const Case cases[] = {
        {"ALPHA", Server(0).m_hTreeItem},
        {"BRAVO", Server(1).m_hTreeItem},
        {"Tso1", Server(0).GetSession(1)->m_hTreeItem},
        {"CICS", Server(1).GetSession(2)->m_hTreeItem},
        {"TSO1", nullptr}, // differs only in case
        {"alpha", nullptr},
        {"", nullptr},
        {"Tso", nullptr},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since all cases share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(m_pBar->GetItemByName(nullptr, c.name), c.expected);
    }
    // From a start item only that item, its later siblings and their children.
    EXPECT_EQ(m_pBar->GetItemByName(Server(1).m_hTreeItem, "Tso1"), nullptr);
    // The server's state was set by InitDlgItems from m_bConnected, the session's by
    // InsertSessionItem from m_bConsoleOpen.
    EXPECT_EQ(m_pBar->GetItemState(Server(0).m_hTreeItem), CSesDlg::STATE_SERVER_DISCONNECTED);
    EXPECT_EQ(m_pBar->GetItemState(Server(0).GetSession(1)->m_hTreeItem), CSesDlg::STATE_SESSION_CLOSED);
}

TEST_F(SesDlgTest, DeleteSessionItemWithAnUnknownHandleChangesNothing)
{
    AddSession(Server(0), "A", 1);
    AddSession(Server(0), "B", 2);
    auto* serverItem = static_cast<QTreeWidgetItem*>(Server(0).m_hTreeItem);
    // No session has handle 99, yet the result is true: nothing to delete counts as success. The
    // item count and the descriptor count are both checked, because the two are removed in
    // separate steps.
    EXPECT_TRUE(m_pBar->DeleteSessionItem(99, &Server(0)));
    EXPECT_EQ(serverItem->childCount(), 2);
    EXPECT_EQ(Server(0).m_nSessions, 2);

    EXPECT_TRUE(m_pBar->DeleteSessionItem(1, &Server(0)));
    EXPECT_EQ(serverItem->childCount(), 1);
    EXPECT_EQ(Server(0).m_nSessions, 1);
    EXPECT_EQ(Server(0).GetSession(1), nullptr);
    EXPECT_NE(Server(0).GetSession(2), nullptr);
}

TEST_F(SesDlgTest, PopupFollowsTheCurrentItem)
{
    CSessionDescriptor* session = AddSession(Server(0), "A", 1);
    // Empty tree space with nothing selected: no menu.
    const QPoint empty(5, m_pBar->Tree()->viewport()->height() - 3);
    // A precondition of the steps below: the point, 3 pixels above the bottom edge of the
    // viewport, must lie on no item, or the click would change the selection.
    ASSERT_EQ(m_pBar->Tree()->itemAt(empty), nullptr);
    EXPECT_EQ(m_pBar->ContextMenuAt(empty), nullptr);

    m_pBar->SetCurrent(session->m_hTreeItem);
    EXPECT_EQ(m_pBar->GetCurrentServer(), &Server(0));
    EXPECT_EQ(m_pBar->GetCurrentSession(), session);
    // The click on empty space keeps the session current, so its popup comes back.
    QMenu* menu = m_pBar->ContextMenuAt(empty);
    ASSERT_EQ(menu, m_pBar->SessionMenu());
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Select");
    EXPECT_EQ(menu->actions()[1]->text(), "Deselect");
    EXPECT_TRUE(menu->actions()[0]->isEnabled());
    EXPECT_FALSE(menu->actions()[1]->isEnabled());
    session->m_bConsoleOpen = true;
    // The flag alone does not touch the menu. Asking for the popup again runs UpdateCommands,
    // which swaps the two commands: Select goes off and Deselect on.
    m_pBar->ContextMenuAt(empty);
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_TRUE(menu->actions()[1]->isEnabled());

    // A right click on a server item selects it and offers the server menu.
    auto* serverItem = static_cast<QTreeWidgetItem*>(Server(1).m_hTreeItem);
    // visualItemRect gives viewport coordinates, the same kind that ContextMenuAt passes to
    // itemAt.
    const QPoint onServer = m_pBar->Tree()->visualItemRect(serverItem).center();
    EXPECT_EQ(m_pBar->ContextMenuAt(onServer), m_pBar->ServerMenu());
    EXPECT_EQ(m_pBar->GetCurrentServer(), &Server(1));
    EXPECT_EQ(m_pBar->GetCurrentSession(), nullptr);
    // Asserted, not just expected, because back() on an empty vector is undefined.
    ASSERT_FALSE(m_notified.empty());
    EXPECT_EQ(m_notified.back(), &Server(1));
}

TEST_F(SesDlgTest, CurrentServerAndSessionAreClearedWhenTheirItemsGo)
{
    CSessionDescriptor* session = AddSession(Server(0), "A", 1);
    m_pBar->SetCurrent(session->m_hTreeItem);
    // Destroys the descriptor, so the session pointer must not be used after this line; the checks
    // ask the bar and the server instead.
    m_pBar->DeleteSessionItems(&Server(0));
    EXPECT_EQ(m_pBar->GetCurrentSession(), nullptr);
    EXPECT_EQ(Server(0).m_nSessions, 0);
    EXPECT_TRUE(Server(0).GetSessions().empty());

    m_pBar->SetCurrent(Server(1).m_hTreeItem);
    // Removes the item but leaves BRAVO in the configuration. The null result below therefore
    // comes from the cleared pointer and not from a failed look-up in the server list.
    m_pBar->DeleteServerItem(Server(1).m_hTreeItem);
    EXPECT_EQ(m_pBar->GetCurrentServer(), nullptr);
    EXPECT_EQ(m_pBar->ContextMenuAt(QPoint(5, m_pBar->Tree()->viewport()->height() - 3)), nullptr);
}

// The limits are fractions of the screen's width, for the heights as well, and are cut to whole
// pixels.
TEST_F(SesDlgTest, TrackingLimitsFollowTheScreenWidth)
{
    const int w = m_pBar->screen()->geometry().width();
    EXPECT_EQ(m_pBar->minimumHeight(), w / 7);
    EXPECT_EQ(m_pBar->minimumWidth(), w / 6);
    EXPECT_EQ(m_pBar->maximumHeight(), static_cast<int>(w * 0.6666666666666666));
    EXPECT_EQ(m_pBar->maximumWidth(), w);
    // The fractions on a 1024-pixel screen.
    const BarTrackingLimits limits = TrackingLimitsForScreenWidth(1024, false);
    // 1024 / 7 is 146.28, cut to 146, and two thirds of 1024 is 682.67, cut to 682. With the flag
    // set, the minimum height is 204 in place of 146.
    EXPECT_EQ(limits.minimum.height(), 146);
    EXPECT_EQ(limits.maximum.height(), 682);
    EXPECT_EQ(TrackingLimitsForScreenWidth(1024, true).minimum.height(), 204);
}

// In the main window: the selected server's item and descriptor are deleted,
// then a command of the bar's popup runs: nothing happens and no freed
// memory is read.
TEST(SesDlgInFrameTest, CommandAfterTheSelectedServerWentDoesNothing)
{
    TestApp();
    // Outlives the frame, which is created in the inner block and works on this object through a
    // pointer.
    CKvnClientConfig config;
    for (const char* name : {"ALPHA", "BRAVO"}) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        config.AddServer(std::move(server));
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char dir[] = "/tmp/kvnsesXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    {
        CKvnClientMainframe frame;
        ASSERT_TRUE(frame.Create(&config, std::string(dir) + "/kvclient.ini"));
        CSesDlg* bar = frame.SessionsBar();
        CServerDescriptor* alpha = config.GetServers()[0].get();
        CSessionDescriptor* session = alpha->AddSession("TSO", 1);
        session->m_hTreeItem = bar->InsertSessionItem(alpha->m_hTreeItem, session, "TSO", true);
        bar->SetCurrent(session->m_hTreeItem);
        // The item goes before the descriptor, while the session below it is still current. After
        // RemoveServer both ALPHA and its session are destroyed.
        bar->DeleteServerItem(alpha->m_hTreeItem);
        ASSERT_TRUE(config.RemoveServer(0));
        // Fires the commands of both menus, as a popup left open could do. A disabled action
        // ignores trigger().
        for (QMenu* menu : {bar->SessionMenu(), bar->ServerMenu()})
            for (QAction* action : menu->actions())
                action->trigger();
        EXPECT_EQ(bar->GetCurrentServer(), nullptr);
        EXPECT_EQ(bar->GetCurrentSession(), nullptr);
        // A descriptor removed while its item stays is no longer current.
        CServerDescriptor* bravo = config.GetServers()[0].get();
        // BRAVO has moved to index 0 after the first removal. This time its item stays in the tree
        // and remains the current item, so the null results depend on the getters' comparison with
        // the configuration.
        bar->SetCurrent(bravo->m_hTreeItem);
        ASSERT_EQ(bar->GetCurrentServer(), bravo);
        ASSERT_TRUE(config.RemoveServer(0));
        // The double click is handled with a current item whose descriptor is gone, and has to
        // cope with having no current server.
        frame.OnSessionTreeLDblClk();
        for (QMenu* menu : {bar->SessionMenu(), bar->ServerMenu()})
            for (QAction* action : menu->actions())
                action->trigger();
        EXPECT_EQ(bar->GetCurrentServer(), nullptr);
        EXPECT_EQ(bar->GetCurrentSession(), nullptr);
    }
    // Runs after the block has destroyed the frame, whose settings path lies in this directory.
    std::filesystem::remove_all(dir);
}

} // namespace
