// The configuration pages' lists as an operator meets them, through the
// events of their windows: after Properties, Add or Duplicate the keys act
// on the row just changed (never on a row nobody chose); a click in a
// list's empty part leaves the Menu key no row; every delete question, and
// the sheet's question before it drops every change, answers Enter with No;
// and the sheet keeps its width however often its lists are refilled.
#include "client/client_config.h"
#include "client/editor/class_dlg.h"
#include "client/editor/client_sheet_pages.h"
#include "client/editor/clients_page.h"
#include "client/editor/config_test_support.h"
#include "client/editor/group_dlg.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/list_menu_test_support.h"
#include "client/editor/macro_page.h"
#include "client/editor/modal_steps_test_support.h"
#include "client/editor/peers_page.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/server_desc_dlg.h"
#include "client/editor/session_page.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/macro_cfg.h"
#include "config/peer_cfg.h"
#include "config/serial_cfg.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"
#include "config/user_cfg.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

template <class D>
void SetText(D& dialog, int id, const char* text)
{
    auto* edit = dialog.template findChild<QLineEdit*>(QString::number(id));
    ASSERT_NE(edit, nullptr) << id;
    edit->setText(text);
}

CUserInfo User(const std::string& id, const std::string& group)
{
    CUserInfo user;
    user.m_strUserId = id;
    user.m_strLastName = "L" + id;
    user.m_strPassword = "pw-" + id;
    user.m_strGroup = group;
    return user;
}

CGroupInfo Group(const std::string& name, std::vector<std::string> members)
{
    CGroupInfo group;
    group.m_strName = name;
    group.m_lstMembers = std::move(members);
    return group;
}

std::vector<std::string> Keys(const QTreeWidget* list)
{
    std::vector<std::string> keys;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        keys.push_back(list->topLevelItem(i)->text(0).toStdString());
    return keys;
}

int RowOf(const QTreeWidget* list, const std::string& key)
{
    const std::vector<std::string> keys = Keys(list);
    const auto found = std::find(keys.begin(), keys.end(), key);
    return found == keys.end() ? -1 : static_cast<int>(found - keys.begin());
}

bool Enabled(const ListMenuSeen& seen, const std::string& entry)
{
    for (const auto& [text, enabled] : seen.entries)
        if (QString::fromStdString(text).remove('&').toStdString() == entry)
            return enabled;
    return false;
}

// A server configuration and a user configuration, registered, with rows on
// every list page; the client configuration's servers for the client sheet.
class ListKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        for (uint32_t port = 1; port <= 32; ++port)
            ::CommPortUnregisterUsage(port);
        ::SetLocalServerConfig(1);
        m_sys = std::make_unique<CSysCfg>();
        m_users = std::make_unique<CUserCfg>();
        ASSERT_EQ(CSysCfg::GetRegistered(), m_sys.get());
        ASSERT_EQ(CUserCfg::GetRegistered(), m_users.get());
        for (const CUserInfo& user : {User("zed", "A"), User("amy", "A"), User("Bob", "B"),
                                      User("ADMINISTRATOR", "Administrators"), User("loner", "")})
            m_users->AddUser(user);
        for (const CGroupInfo& group : {Group("A", {"zed", "amy"}), Group("B", {"Bob"}), Group("Users", {}),
                                        Group("Operators", {}), Group("Administrators", {"ADMINISTRATOR"})})
            m_users->AddGroup(group);
        CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
        for (const char* name : {"Silver", "Gold"}) {
            CClassCfg cls;
            cls.m_strName = name;
            classes->AddClass(cls);
        }
        CConfiguredHosts* hosts = CConfiguredHosts::GetRegistered();
        for (const char* name : {"UNIXA", "MSGCOLLECTOR", "MVS1"}) {
            CHostCfg host;
            host.m_strName = name;
            hosts->m_arrHosts.push_back(host);
        }
        for (const char* name : {"A", "B", "C"}) {
            CMacroCfg macro;
            macro.m_strName = name;
            hosts->AddMacro(macro);
        }
        CConfiguredPeers* peers = CConfiguredPeers::GetRegistered();
        for (const char* host : {"zeta.example", "10.0.0.9", "Alpha.example"}) {
            CPeerCfg peer;
            peer.m_strHost = host;
            peers->AddPeer(peer);
        }
        CConfiguredClients* clients = CConfiguredClients::GetRegistered();
        for (const char* name : {"Modem One", "Modem Two"}) {
            CClientModemCfg modem;
            modem.m_strModemName = name;
            clients->AddModem(modem);
        }
        for (uint32_t port : {3u, 6u}) {
            CClientSerialCfg serial;
            serial.m_pSerialCfg->m_nComPort = port;
            clients->AddSerial(serial);
            ::CommPortRegisterUsage(port, 2);
        }
        for (const char* name : {"gamma", "alpha", "beta"}) {
            auto server = std::make_unique<CServerDescriptor>();
            server->m_strName = name;
            server->SetConnection(std::make_unique<CSvrConIpc>());
            m_client.AddServer(std::move(server));
        }
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // Every host name resolves to itself: no name server in tests.
    static void ResolveToItself(CPeersPropertyPage& page)
    {
        page.SetResolver([](const std::string& host, std::string& address) {
            address = host;
            return true;
        });
    }

    // The page of a case, filled and in a window of its own.
    std::unique_ptr<CKvnSheetPage> MakePage(const std::string& name)
    {
        std::unique_ptr<CKvnSheetPage> page;
        if (name == "Users")
            page = std::make_unique<CAllUsersDlg>();
        else if (name == "User Groups")
            page = std::make_unique<CAllGroupsDlg>();
        else if (name == "Session Classes")
            page = std::make_unique<CClassPropertyPage>();
        else if (name == "Server Connections")
            page = std::make_unique<CServerDescPropertyPage>(m_client);
        else if (name == "Function Key Macros")
            page = std::make_unique<CKbMacroPropertyPage>();
        else if (name == "Client Connections")
            page = std::make_unique<CClientsPropertyPage>();
        if (name == "Host Sessions") {
            auto sessions = std::make_unique<CSessionPropertyPage>();
            // The Session Properties dialog's outcome: a new session is
            // named NEWHOST, an edited one keeps its name.
            sessions->SetPropertiesDialog([](QWidget*, CHostCfg& host, bool isNew) {
                if (isNew)
                    host.m_strName = "NEWHOST";
                return true;
            });
            page = std::move(sessions);
        } else if (name == "Peers") {
            auto peers = std::make_unique<CPeersPropertyPage>();
            ResolveToItself(*peers);
            page = std::move(peers);
        }
        page->EnsureInit();
        page->resize(640, 420);
        return page;
    }

    std::unique_ptr<CSysCfg> m_sys;
    std::unique_ptr<CUserCfg> m_users;
    CKvnClientConfig m_client;
};

struct Change {
    const char* entry; // the menu entry, "&" left out
    std::string row;   // the row it is chosen on ("": below the rows)
    ModalSteps::Step dialog;
    std::string changed; // the row that shows the change
};

struct PageCase {
    std::string page;
    std::vector<Change> changes;
    const char* list = ""; // the list's object name; "" for the page's only list
};

// The menu the Menu key opens is for the row shown: its row commands are
// enabled and it opens at that row.
void ExpectMenuKeyAt(ListMenuDriver& menus, QTreeWidget* list, const std::string& key)
{
    SCOPED_TRACE("Menu key after the change of " + key);
    const int row = RowOf(list, key);
    ASSERT_GE(row, 0) << "the changed row is listed";
    const QTreeWidgetItem* current = list->currentItem();
    EXPECT_TRUE(current && current->text(0).toStdString() == key && current->isSelected())
        << "current and selected: " << (current ? current->text(0).toStdString() : std::string("no row"));
    const ListMenuSeen seen = menus.MenuKey(QString());
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(Enabled(seen, "Properties...") || Enabled(seen, "Remove"));
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    const QRect onScreen(list->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    EXPECT_TRUE(onScreen.adjusted(0, 0, 0, rect.height()).contains(seen.geometry.topLeft()))
        << "menu at " << seen.geometry.y() << ", row " << key << " at " << onScreen.y() << ", row 0 at "
        << list->viewport()->mapToGlobal(list->visualItemRect(list->topLevelItem(0)).topLeft()).y();
}

} // namespace

// Properties, Add and Duplicate on each list page, then the Menu key: the
// menu is the changed row's (Properties on it edits what was just edited),
// never the first row's. A click in the empty part of the list leaves the
// key no row: only the commands without one are offered.
TEST_F(ListKeysTest, MenuKeyActsOnTheRowJustChanged)
{
    const PageCase cases[] = {
        {"Users",
         {{"Properties...", "zed", ModalSteps::Ok<CUserDlg>(), "zed"},
          {"Add...", "",
           ModalSteps::Ok<CUserDlg>([](CUserDlg& d) {
               d.UserIdEdit()->setText("carl");
               d.LastNameEdit()->setText("Carlsson");
               d.PasswordEdit()->setText("Pw1");
               d.ConfirmEdit()->setText("Pw1");
           }),
           "carl"},
          {"Duplicate...", "Bob", ModalSteps::Ok<CUserDlg>([](CUserDlg& d) { d.UserIdEdit()->setText("Bob2"); }), "Bob2"}}},
        {"User Groups",
         {{"Properties...", "B", ModalSteps::Ok<CGroupDlg>(), "B"},
          {"Add...", "", ModalSteps::Ok<CGroupDlg>([](CGroupDlg& d) { d.NameEdit()->setText("C1"); }), "C1"},
          {"Duplicate...", "B", ModalSteps::Ok<CGroupDlg>([](CGroupDlg& d) { d.NameEdit()->setText("B2"); }), "B2"}}},
        {"Session Classes",
         {{"Properties...", "Silver", ModalSteps::Ok<CClassDialog>(), "Silver"},
          {"Add...", "", ModalSteps::Ok<CClassDialog>([](CClassDialog& d) { d.NameEdit()->setText("Iron"); }), "Iron"}}},
        {"Host Sessions", {{"Properties...", "UNIXA", nullptr, "UNIXA"}, {"Add...", "", nullptr, "NEWHOST"}}},
        {"Server Connections",
         {{"Properties...", "gamma", ModalSteps::Ok<CServerDescDlg>(), "gamma"},
          {"Add...", "", ModalSteps::Ok<CServerDescDlg>([](CServerDescDlg& d) { d.NameEdit()->setText("delta"); }), "delta"},
          {"Duplicate...", "beta", ModalSteps::Ok<CServerDescDlg>([](CServerDescDlg& d) { d.NameEdit()->setText("beta2"); }),
           "beta2"}}},
        {"Function Key Macros",
         {{"Properties...", "A", ModalSteps::Ok<CPfkMacroCfgDlg>(), "A"},
          {"Add...", "",
           ModalSteps::Ok<CPfkMacroCfgDlg>([](CPfkMacroCfgDlg& d) { SetText(d, CPfkMacroCfgDlg::IDC_NAME, "D"); }), "D"},
          {"Duplicate...", "C",
           ModalSteps::Ok<CPfkMacroCfgDlg>([](CPfkMacroCfgDlg& d) { SetText(d, CPfkMacroCfgDlg::IDC_NAME, "C2"); }), "C2"}}},
        {"Peers",
         {{"Properties...", "zeta.example", ModalSteps::Ok<CPeerDialog>(), "zeta.example"},
          {"Add...", "", ModalSteps::Ok<CPeerDialog>([](CPeerDialog& d) { d.AddressEdit()->setText("192.168.1.1"); }),
           "192.168.1.1"},
          {"Duplicate...", "Alpha.example",
           ModalSteps::Ok<CPeerDialog>([](CPeerDialog& d) { d.AddressEdit()->setText("beta.example"); }), "beta.example"}}},
        {"Client Connections",
         {{"Properties...", "COM 6", ModalSteps::Ok<CSerialDirectCfgDlg>(), "COM 6"},
          {"Add...", "",
           ModalSteps::Ok<CSerialDirectCfgDlg>([](CSerialDirectCfgDlg& d) {
               d.PortList()->setCurrentIndex(d.PortList()->findText("COM 5"));
           }),
           "COM 5"}},
         "1206"},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.page);
        std::unique_ptr<CKvnSheetPage> page = MakePage(c.page);
        auto* list = *c.list ? page->findChild<QTreeWidget*>(c.list) : page->findChild<QTreeWidget*>();
        ASSERT_NE(list, nullptr);
        ListMenuDriver menus(list);
        for (const Change& change : c.changes) {
            SCOPED_TRACE(std::string(change.entry) + " " + change.changed);
            std::vector<ModalSteps::Step> steps;
            if (change.dialog)
                steps.push_back(change.dialog);
            ModalSteps dialogs(steps);
            const ListMenuSeen chosen =
                menus.RightClick(change.row.empty() ? -1 : RowOf(list, change.row), QString(change.entry));
            ASSERT_TRUE(chosen.chosen);
            EXPECT_TRUE(dialogs.AllUsed());
            ExpectMenuKeyAt(menus, list, change.changed);
        }
        // The empty part of the list, clicked after the last row was: no
        // row for the key.
        const QTreeWidgetItem* last = list->topLevelItem(list->topLevelItemCount() - 1);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(last).center());
        ASSERT_TRUE(list->currentItem() == last && last->isSelected());
        menus.ClickBelowRows();
        const ListMenuSeen seen = menus.MenuKey(QString());
        ASSERT_TRUE(seen.shown);
        EXPECT_TRUE(Enabled(seen, "Add...")) << "Add is offered";
        EXPECT_FALSE(Enabled(seen, "Properties...")) << "no row";
        EXPECT_FALSE(Enabled(seen, "Remove")) << "no row";
        EXPECT_GT(seen.geometry.top(), list->viewport()->mapToGlobal(list->visualItemRect(last).topLeft()).y())
            << "the menu opens below the last row";
        // From there End chooses the last row again: the click leaves no
        // row current that the keys cannot choose.
        (void)QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; });
        list->setFocus();
        QTest::keyClick(list, Qt::Key_End);
        EXPECT_TRUE(list->currentItem() == last && last->isSelected()) << "End after the click";
    }
}

// Remove on a row of every list asks first, and Enter (the operator's
// reflex after the client's many OK boxes) answers No: nothing goes.
TEST_F(ListKeysTest, EveryDeleteQuestionAnswersEnterWithNo)
{
    struct Case {
        std::string page;
        const char* list; // the list's object name; "" for the page's only list
        std::string row;
        std::string question;
    };
    const Case cases[] = {
        {"Users", "", "zed", "Are you sure you want to delete user zed from the configuration?"},
        {"User Groups", "", "B", "Are you sure you want to delete group B from the configuration?"},
        {"Session Classes", "", "Gold", "Are you sure you want to delete class Gold from the configuration?"},
        {"Host Sessions", "", "UNIXA", "Are you sure you want to delete session UNIXA from the configuration?"},
        {"Server Connections", "", "beta",
         "Are you sure you want to delete the server connection named beta from the configuration?"},
        {"Function Key Macros", "", "B", "Are you sure you want to delete macro B from the configuration?"},
        {"Peers", "", "10.0.0.9", "Are you sure you want to delete peer 10.0.0.9 from the configuration?"},
        {"Client Connections", "1207", "Modem Two",
         "Are you sure you want to delete modem connection using Modem Two from the configuration?"},
        {"Client Connections", "1206", "COM 6",
         "Are you sure you want to delete the serial connection on COM 6 from the configuration?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page + " " + c.row);
        std::unique_ptr<CKvnSheetPage> page = MakePage(c.page);
        auto* list = *c.list ? page->findChild<QTreeWidget*>(c.list) : page->findChild<QTreeWidget*>();
        ASSERT_NE(list, nullptr);
        const std::vector<std::string> before = Keys(list);
        ListMenuDriver menus(list);
        ModalSteps boxes({ModalSteps::Enter()});
        ASSERT_TRUE(menus.RightClick(RowOf(list, c.row), QString("Remove")).chosen);
        EXPECT_TRUE(boxes.AllUsed());
        EXPECT_EQ(boxes.m_boxTexts, std::vector<std::string>{c.question});
        EXPECT_EQ(boxes.m_boxDefaultNo, std::vector<bool>{true}) << "No is the default button";
        EXPECT_EQ(Keys(list), before) << "nothing removed";
        EXPECT_EQ(s_nConfigChanged, 0);
    }
}

// Escape on a changed sheet asks whether every change is to be dropped;
// Enter then answers No and the sheet stays open with its changes.
TEST_F(ListKeysTest, CancelAllQuestionAnswersEnterWithNo)
{
    CKvnPropertySheet sheet(CKvnPropertySheet::IDS_SERVER_CAPTION);
    sheet.AddPage(new CAllUsersDlg, "Users");
    sheet.m_nConfirmId = CKvnPropertySheet::IDS_SERVER_CONFIRM;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    s_nConfigChanged = 31;
    ModalSteps boxes({ModalSteps::Enter()});
    sheet.activateWindow();
    (void)QTest::qWaitForWindowActive(&sheet);
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&boxes] { return !boxes.m_boxTexts.empty(); }, 5000)) << "the question";
    QApplication::processEvents();
    EXPECT_TRUE(boxes.AllUsed());
    EXPECT_EQ(boxes.m_boxTexts,
              std::vector<std::string>{"All configuration changes will be lost. Do you wish to cancel all changes?"});
    EXPECT_EQ(boxes.m_boxDefaultNo, std::vector<bool>{true}) << "No is the default button";
    EXPECT_TRUE(sheet.isVisible()) << "the sheet stays open";
    EXPECT_EQ(s_nConfigChanged, 31);
}

// A list refilled ten times asks for no more room than after the first
// time: the sheet keeps its width.
TEST_F(ListKeysTest, SheetWidthDoesNotGrowWithListChanges)
{
    CKvnPropertySheet sheet(CKvnPropertySheet::IDS_SERVER_CAPTION);
    auto* users = new CAllUsersDlg;
    sheet.AddPage(users, "Users");
    sheet.AddPage(new CAllGroupsDlg, "User Groups");
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    auto* list = users->findChild<QTreeWidget*>();
    ASSERT_NE(list, nullptr);
    ListMenuDriver menus(list);
    std::vector<int> widths;
    for (int change = 0; change < 10; ++change) {
        ModalSteps dialogs({ModalSteps::Ok<CUserDlg>()});
        ASSERT_TRUE(menus.RightClick(RowOf(list, "amy"), QString("Properties...")).chosen);
        EXPECT_TRUE(dialogs.AllUsed());
        QApplication::processEvents();
        widths.push_back(sheet.width());
    }
    EXPECT_EQ(widths.back(), widths.front()) << "widths " << widths.front() << " ... " << widths.back();
}
