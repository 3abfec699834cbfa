// The users, user groups and session classes of the server sheet on the
// offscreen platform: the pages' commands with their dialogs driven by the
// test, the group bookkeeping they keep in the active user configuration,
// and the restriction dialogs.
#include "client/client_config.h"
#include "client/editor/class_dlg.h"
#include "client/editor/group_dlg.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/list_menu_test_support.h"
#include "client/editor/modal_steps_test_support.h"
#include "client/editor/user_dlgs.h"
#include "client/editor/user_pages.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/user_cfg.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

namespace {

// Derives the remaining fields from the id: "zed" gets first name "Fzed" and password "pw-zed",
// which later checks rely on. It sets the user's group name but touches no member list, so the
// fixture has to enter the id in the group as well.
CUserInfo MakeUser(const std::string& id, const std::string& last, const std::string& group)
{
    CUserInfo user;
    user.m_strUserId = id;
    user.m_strLastName = last;
    user.m_strFirstName = "F" + id;
    user.m_strPassword = "pw-" + id;
    user.m_strGroup = group;
    return user;
}

// Fills the member list without touching the users' group names. The two sides are set separately,
// which lets a test build a configuration where they disagree.
CGroupInfo MakeGroup(const std::string& name, std::vector<std::string> members)
{
    CGroupInfo group;
    group.m_strName = name;
    group.m_strDescription = "the " + name;
    group.m_lstMembers = std::move(members);
    return group;
}

// Returns a reference into m_arrGroups, good until that array changes, or a shared empty group for
// an unknown name. A missing group therefore looks like one without members; where its existence
// matters, check FindGroupByName as well.
const CGroupInfo& GroupOf(const CUserCfg& config, const std::string& name)
{
    static const CGroupInfo none;
    const int index = config.FindGroupByName(name);
    return index < 0 ? none : config.m_arrGroups[static_cast<size_t>(index)];
}

// As with GroupOf, an unknown id gives an empty user, so a check for a blank group name would also
// pass for a user that has disappeared.
const CUserInfo& UserOf(const CUserCfg& config, const std::string& id)
{
    static const CUserInfo none;
    const int index = config.FindUserById(id);
    return index < 0 ? none : config.m_arrUsers[static_cast<size_t>(index)];
}

// Compares exactly, letter case included, and so tells a doubled entry (2) from a proper one (1)
// and a missing one (0).
size_t CountOf(const std::vector<std::string>& list, const std::string& value)
{
    return static_cast<size_t>(std::count(list.begin(), list.end(), value));
}

// The sheet's model as the main window loads it: users in groups A, B and
// the reserved ones, two classes and one host session.
class UserEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // Counter and flags belong to the process, not to the fixture; several tests check that
        // they are still clear after a refused or declined command.
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_users = std::make_unique<CUserCfg>();
        m_classes = std::make_unique<CConfiguredClasses>();
        m_hosts = std::make_unique<CConfiguredHosts>();
        // The pages and dialogs are handed no configuration and work on the registered objects.
        // Without these two checks a test could edit one object and inspect another.
        ASSERT_EQ(CUserCfg::GetRegistered(), m_users.get());
        ASSERT_EQ(CConfiguredClasses::GetRegistered(), m_classes.get());
        // Ids and last names sort differently on purpose. By id the order is ADMINISTRATOR, amy,
        // Bob, loner, zed; by last name it is Admin, Alpha, Lone, Mike, Zulu, so a check can tell
        // which column the list is sorted by.
        m_users->AddUser(MakeUser("zed", "Alpha", "A"));
        m_users->AddUser(MakeUser("amy", "Zulu", "A"));
        m_users->AddUser(MakeUser("Bob", "Mike", "B"));
        m_users->AddUser(MakeUser("ADMINISTRATOR", "Admin", "Administrators"));
        m_users->AddUser(MakeUser("loner", "Lone", ""));
        m_users->AddGroup(MakeGroup("A", {"zed", "amy"}));
        m_users->AddGroup(MakeGroup("B", {"Bob"}));
        m_users->AddGroup(MakeGroup("Users", {}));
        m_users->AddGroup(MakeGroup("Operators", {}));
        m_users->AddGroup(MakeGroup("Administrators", {"ADMINISTRATOR"}));
        // Differs from the reserved "Users" in letter case alone, so that the removal test can
        // show that reserved names are compared exactly.
        m_users->AddGroup(MakeGroup("users", {}));
        CClassCfg gold;
        gold.m_strName = "Gold";
        CClassCfg silver;
        silver.m_strName = "Silver";
        m_classes->AddClass(silver);
        m_classes->AddClass(gold);
        // Index 0 is group A, the first one added. The group refers to the class by name, which
        // the class dialog's group list and the copied group both depend on.
        m_users->m_arrGroups[0].m_lstClasses = {"Gold"};
        CHostCfg host;
        host.m_strName = "MVS1";
        // Also a reference by name: the class dialog lists this session under Gold, and the name
        // is still here after Gold has been deleted.
        host.m_strClass = "Gold";
        m_hosts->m_arrHosts.push_back(host);
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // Runs a page command on the row whose first column is key ("" for Add)
    // while the driver answers the windows it opens.
    static void Run(CConfigListPage& page, int command, const std::string& key, ModalSteps& driver)
    {
        // The rows have to exist before FindRow can look for the key.
        page.EnsureInit();
        // Add needs no row, so an empty key clears the current row with -1.
        page.SetCurrentRow(key.empty() ? -1 : page.FindRow(key));
        // Does not return until the windows it opened are closed. The driver must therefore exist
        // before Run is called, with its answers in the order the windows will appear.
        page.OnCommand(command);
        // Fails when a scripted window did not come up; the message names the windows that came
        // without being scripted.
        EXPECT_TRUE(driver.AllUsed()) << "unexpected windows: " << driver.m_unexpected;
    }

    // Takes the rows in the order shown, not in the order stored. The column must exist in the
    // rows, as the index is not checked.
    static std::vector<std::string> Column(const CConfigListPage& page, size_t column)
    {
        std::vector<std::string> texts;
        for (const auto& row : page.ShownRows())
            texts.push_back(row[column]);
        return texts;
    }

    // Ignores letter case: "amy" belongs before "Bob", though a plain byte comparison would put
    // the capital first. Equal texts in a row are accepted.
    static void ExpectSortedByFirstColumn(const CConfigListPage& page)
    {
        const std::vector<std::string> texts = Column(page, 0);
        EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
            return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) < 0;
        })) << "not sorted by the first column";
    }

    std::unique_ptr<CUserCfg> m_users;
    std::unique_ptr<CConfiguredClasses> m_classes;
    std::unique_ptr<CConfiguredHosts> m_hosts;
};

using UserFill = std::function<void(CUserDlg*)>;

// The group name is captured by value, since the returned function runs later, when the dialog is
// up. It changes nothing else in the dialog, so the other fields go through OK as loaded.
UserFill ChooseGroup(const QString& group)
{
    return [group](CUserDlg* dialog) { dialog->GroupList()->setCurrentText(group); };
}

} // namespace

// Moving a user between groups keeps both member lists and the user's group
// name in step, the id entering the new group once, also when that group's
// list already (wrongly) held it.
TEST_F(UserEditorTest, EditMovesUserBetweenGroupsOnce)
{
    // One page serves both edits, so the second also shows that the list still finds its rows
    // after the stored order has changed.
    CAllUsersDlg page;
    {
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>(ChooseGroup("B"))});
        Run(page, CConfigListPage::ID_PM_EDIT, "zed", driver);
    }
    EXPECT_EQ(CountOf(GroupOf(*m_users, "A").m_lstMembers, "zed"), 0u);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "zed"), 1u);
    EXPECT_EQ(UserOf(*m_users, "zed").m_strGroup, "B");
    // The test typed no password, so the stored one has to come through the edit unchanged.
    EXPECT_EQ(UserOf(*m_users, "zed").m_strPassword, "pw-zed");
    const size_t groups = m_users->m_arrGroups.size();
    // The move puts the two groups it touched at the end of the array, the new one before the old
    // one: of six groups, B is now at index 4 and A at 5. An index taken before an edit is
    // therefore stale and has to be looked up again.
    EXPECT_EQ(m_users->m_arrGroups[groups - 2].m_strName, "B");
    EXPECT_EQ(m_users->m_arrGroups[groups - 1].m_strName, "A");
    // The edited user moves to the end of the stored array as well; the page sorts its rows
    // independently of that.
    EXPECT_EQ(m_users->m_arrUsers.back().m_strUserId, "zed");
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bUsersChanged);

    // amy is in A but B's list already names her: she still enters it once.
    m_users->m_arrGroups[static_cast<size_t>(m_users->FindGroupByName("B"))].m_lstMembers.push_back("amy");
    {
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>(ChooseGroup("B"))});
        Run(page, CConfigListPage::ID_PM_EDIT, "amy", driver);
    }
    // B's list named amy before the edit, so a plain append would give 2 here.
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "amy"), 1u);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "A").m_lstMembers, "amy"), 0u);
    ExpectSortedByFirstColumn(page);
}

// The first entry of the group list stands for no group: choosing it stores an empty group name,
// not the entry's text, and takes the id off the old group's list.
TEST_F(UserEditorTest, NoGroupTakesUserOutOfItsGroup)
{
    CAllUsersDlg page;
    ModalSteps driver({ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
        EXPECT_EQ(dialog->GroupList()->currentText(), "B");
        EXPECT_EQ(dialog->GroupList()->itemText(0), kNoGroupText);
        // The member lists refer to a user by id, so the id is locked while an existing user is
        // edited.
        EXPECT_FALSE(dialog->UserIdEdit()->isEnabled());
        dialog->GroupList()->setCurrentIndex(0);
    })});
    Run(page, CConfigListPage::ID_PM_EDIT, "Bob", driver);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "Bob"), 0u);
    EXPECT_EQ(UserOf(*m_users, "Bob").m_strGroup, "");
}

// The add-mode checks, in the order they run; nothing reaches the
// configuration while one fails.
TEST_F(UserEditorTest, AddRefusesTakenIdsAndUnconfirmedPasswords)
{
    struct Case {
        const char* name;
        const char* id;
        const char* password;
        const char* confirm;
        const char* message;
    };
    // Letter case is treated in two ways: "ZED" collides with the stored "zed", while "Secret" and
    // "secret" do not confirm each other. The messages are compared in full, double spaces
    // included.
    const Case cases[] = {
        {"id taken in other case", "ZED", "x", "x", "This User ID already exists.  Please enter a unique user ID."},
        {"blank id", "", "x", "x", "The User ID field cannot be blank.  Please enter a unique user ID."},
        {"blank password", "new1", "", "", "The password is blank.  This is a required field."},
        {"confirmation differs in case", "new1", "Secret", "secret", "Password not confirmed."},
    };
    CAllUsersDlg page;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_users->m_arrUsers.size();
        // Three windows follow one another: the dialog filled in and confirmed, the warning, then
        // the same dialog, still open after the refusal and now left by Cancel (2).
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>([&c](CUserDlg* dialog) {
                                dialog->UserIdEdit()->setText(c.id);
                                dialog->PasswordEdit()->setText(c.password);
                                dialog->ConfirmEdit()->setText(c.confirm);
                            }),
                            ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CUserDlg>(nullptr, 2)});
        Run(page, CConfigListPage::ID_PM_ADD, "", driver);
        // Stops the test here when no box came, because the next lines read element 0.
        ASSERT_EQ(driver.m_boxTexts.size(), 1u);
        EXPECT_EQ(driver.m_boxTexts[0], c.message);
        EXPECT_EQ(driver.m_boxIcons[0], QMessageBox::Warning);
        EXPECT_EQ(m_users->m_arrUsers.size(), before);
        // A refused OK must not mark the configuration as changed either.
        EXPECT_EQ(s_nConfigChanged, 0);
    }
}

// Group names may be longer than the user's group field takes: such a
// group is offered but refused at OK, and no member list changes.
TEST_F(UserEditorTest, GroupNameTooLongForUserIsRefused)
{
    // 70 characters is more than the 64 of CUserDlg::kMaxGroup, while the group itself may carry
    // such a name.
    const std::string longName(70, 'g');
    m_users->AddGroup(MakeGroup(longName, {}));
    CAllUsersDlg page;
    ModalSteps driver({ModalSteps::Dialog<CUserDlg>([&longName](CUserDlg* dialog) {
                            dialog->GroupList()->setCurrentText(QString::fromStdString(longName));
                            // The list has to offer the whole name. Were it cut to 64 characters
                            // on the way in, OK would accept the name of a group that does not
                            // exist.
                            EXPECT_EQ(dialog->GroupList()->currentText().size(), 70);
                        }),
                        ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CUserDlg>(nullptr, 2)});
    Run(page, CConfigListPage::ID_PM_EDIT, "zed", driver);
    EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Enter no more than 64 characters."});
    EXPECT_TRUE(GroupOf(*m_users, longName).m_lstMembers.empty());
    // The old group is still in place, so the length check runs before the membership is moved.
    EXPECT_EQ(UserOf(*m_users, "zed").m_strGroup, "A");
    EXPECT_EQ(s_nConfigChanged, 0);
}

TEST_F(UserEditorTest, AddPutsNewUserIntoChosenGroupAndSortsList)
{
    CAllUsersDlg page;
    page.EnsureInit();
    // Sorts by last name first, so that the check at the end can show the list going back to the
    // first column after an add.
    page.OnColumnClick(1);
    EXPECT_EQ(Column(page, 1), (std::vector<std::string>{"Admin", "Alpha", "Lone", "Mike", "Zulu"}));
    ModalSteps driver({ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
        EXPECT_TRUE(dialog->EnabledBox()->isChecked());
        // Entry 0 is the one for no group, so a user is not put into a group unless one is chosen.
        EXPECT_EQ(dialog->GroupList()->currentIndex(), 0);
        EXPECT_EQ(dialog->PasswordEdit()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog->ConfirmEdit()->echoMode(), QLineEdit::Password);
        // The authentication box names what checks the user here.
        EXPECT_EQ(dialog->WindowsBox()->text().toStdString(), "&System account (PAM)");
        // isVisibleTo asks whether the button would show together with its dialog; a plain
        // isVisible would also be false merely because the dialog is not on screen yet.
        EXPECT_FALSE(dialog->NotificationButton()->isVisibleTo(dialog));
        dialog->UserIdEdit()->setText("carl");
        dialog->LastNameEdit()->setText("Carlsson");
        dialog->PasswordEdit()->setText("Pw1");
        dialog->ConfirmEdit()->setText("Pw1");
        dialog->GroupList()->setCurrentText("A");
    })});
    Run(page, CConfigListPage::ID_PM_ADD, "", driver);
    ASSERT_GE(m_users->FindUserById("carl"), 0);
    EXPECT_EQ(UserOf(*m_users, "carl").m_strGroup, "A");
    EXPECT_EQ(UserOf(*m_users, "carl").m_strPassword, "Pw1");
    EXPECT_EQ(CountOf(GroupOf(*m_users, "A").m_lstMembers, "carl"), 1u);
    // "carl" stands between "Bob" and "loner": the list is sorted by id again, although it was
    // sorted by last name before the command.
    EXPECT_EQ(Column(page, 0), (std::vector<std::string>{"ADMINISTRATOR", "amy", "Bob", "carl", "loner", "zed"}));
}

// The copy opens with the original's id, still editable. The first OK leaves it as it is and is
// refused as taken; the second supplies "Bob2" and goes through.
TEST_F(UserEditorTest, DuplicateNeedsNewId)
{
    CAllUsersDlg page;
    ModalSteps driver({ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
                            EXPECT_EQ(dialog->UserIdEdit()->text(), "Bob");
                            EXPECT_TRUE(dialog->UserIdEdit()->isEnabled());
                        }),
                        ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
                            dialog->UserIdEdit()->setText("Bob2");
                        })});
    Run(page, CConfigListPage::ID_PM_COPY, "Bob", driver);
    ASSERT_EQ(driver.m_boxTexts.size(), 1u);
    EXPECT_EQ(driver.m_boxTexts[0], "This User ID already exists.  Please enter a unique user ID.");
    EXPECT_EQ(UserOf(*m_users, "Bob2").m_strGroup, "B");
    // The password comes from the copied user, as the test types none, and the blank-password
    // check is satisfied by it.
    EXPECT_EQ(UserOf(*m_users, "Bob2").m_strPassword, "pw-Bob");
    // Bob stays in the group: the copy is entered beside the original and does not take its place.
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "Bob"), 1u);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "Bob2"), 1u);
}

// The server's system-account logon decides the Windows box; a logged-on
// user cannot be removed. Both come from the server's entry in the client
// configuration, and neither applies when the server has no entry there.
TEST_F(UserEditorTest, ServerEntryDecidesWindowsLogonAndActiveUsers)
{
    CKvnClientConfig client;
    auto server = std::make_unique<CServerDescriptor>();
    server->m_strName = "mvs-kvn";
    server->m_byLogonType = 1;
    // Taken before the move, which leaves server null. The pointer is good as long as the client
    // configuration keeps the entry.
    CServerDescriptor* entry = server.get();
    client.AddServer(std::move(server));
    AcpUserContext context;
    // In lower case on purpose: the logged-on "bob" has to protect the configured "Bob".
    context.userId = "bob";
    context.hUser = 7;
    entry->AddUser(context);

    CAllUsersDlg page;
    page.SetServerName("mvs-kvn");
    {
        // Yes is the scripted answer, yet the user stays. The one box is the refusal, so the
        // question whether to delete is not asked at all.
        ModalSteps driver({ModalSteps::Box(QMessageBox::Yes)});
        Run(page, CConfigListPage::ID_PM_DELETE, "Bob", driver);
        ASSERT_EQ(driver.m_boxTexts.size(), 1u);
        EXPECT_EQ(driver.m_boxTexts[0], "Active user: Bob cannot be deleted from the configuration");
        EXPECT_EQ(driver.m_boxIcons[0], QMessageBox::NoIcon);
        EXPECT_GE(m_users->FindUserById("Bob"), 0);
        EXPECT_EQ(s_nConfigChanged, 0);
    }
    {
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
            EXPECT_TRUE(dialog->WindowsBox()->isChecked());
            EXPECT_FALSE(dialog->PasswordEdit()->isEnabled());
            EXPECT_FALSE(dialog->ConfirmEdit()->isEnabled());
            dialog->UserIdEdit()->setText("winuser");
        })});
        Run(page, CConfigListPage::ID_PM_ADD, "", driver);
        ASSERT_GE(m_users->FindUserById("winuser"), 0);
        // With the box ticked a blank password is accepted and stored as blank; the same input is
        // refused once the box is unticked, as the next block shows.
        EXPECT_EQ(UserOf(*m_users, "winuser").m_strPassword, "");
    }
    {
        // Unticking the box makes the password required again.
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>([](CUserDlg* dialog) {
                                dialog->UserIdEdit()->setText("other");
                                dialog->WindowsBox()->click();
                                EXPECT_TRUE(dialog->PasswordEdit()->isEnabled());
                            }),
                            ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CUserDlg>(nullptr, 2)});
        Run(page, CConfigListPage::ID_PM_ADD, "", driver);
        EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"The password is blank.  This is a required field."});
    }

    // No server entry matches this name, so no logged-on users are known and the same command on
    // Bob now reaches the question and deletes him.
    page.SetServerName("not-configured");
    ModalSteps driver({ModalSteps::Box(QMessageBox::Yes)});
    Run(page, CConfigListPage::ID_PM_DELETE, "Bob", driver);
    EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Are you sure you want to delete user Bob from the configuration?"});
    EXPECT_LT(m_users->FindUserById("Bob"), 0);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "B").m_lstMembers, "Bob"), 0u);
    EXPECT_EQ(Column(page, 0), (std::vector<std::string>{"ADMINISTRATOR", "amy", "loner", "winuser", "zed"}));
}

// Answering No must leave the user, the group's member list and the changed counter alike, so the
// question has to come before the first change.
TEST_F(UserEditorTest, RemoveUserAnsweredNoChangesNothing)
{
    CAllUsersDlg page;
    ModalSteps driver({ModalSteps::Box(QMessageBox::No)});
    Run(page, CConfigListPage::ID_PM_DELETE, "zed", driver);
    EXPECT_GE(m_users->FindUserById("zed"), 0);
    EXPECT_EQ(CountOf(GroupOf(*m_users, "A").m_lstMembers, "zed"), 1u);
    EXPECT_EQ(s_nConfigChanged, 0);
}

TEST_F(UserEditorTest, ActionMenuByRowHit)
{
    CAllUsersDlg users;
    CClassPropertyPage classes;
    for (CConfigListPage* page : std::initializer_list<CConfigListPage*>{&users, &classes}) {
        // Row -1 stands for a click below the rows and 0 for the first row.
        for (int row : {-1, 0}) {
            SCOPED_TRACE(row);
            QMenu* menu = page->PrepareActionMenu(row);
            for (QAction* action : menu->actions()) {
                if (action->isSeparator())
                    continue;
                // An action carries its command id as decimal text in its object name, which is
                // how the tests recognise it whatever its caption says.
                const bool add = action->objectName().toInt() == CConfigListPage::ID_PM_ADD;
                EXPECT_EQ(action->isEnabled(), add || row >= 0) << action->text().toStdString();
            }
        }
    }
    auto has = [](QMenu* menu, int id) {
        // actions() gives a new list each call: taken once.
        const QList<QAction*> actions = menu->actions();
        // findChild sees actions that the menu owns; the search through actions() also finds those
        // added to the menu but owned by another object.
        return menu->findChild<QAction*>(QString::number(id)) != nullptr ||
               std::any_of(actions.begin(), actions.end(),
                           [id](QAction* a) { return a->objectName() == QString::number(id); });
    };
    EXPECT_TRUE(has(users.ActionMenu(), CConfigListPage::ID_PM_COPY));
    // Session classes have no Duplicate command, unlike users.
    EXPECT_FALSE(has(classes.ActionMenu(), CConfigListPage::ID_PM_COPY));
}

// The right button on any row, and the Menu key on the current row, act on
// that very row: Properties opens that user, whatever row it is and
// however far below the list's header; the Menu key opens the menu at the
// row. Empty space below the rows offers Add alone.
TEST_F(UserEditorTest, ContextMenuActsOnTheRowClickedOrCurrent)
{
    CAllUsersDlg page;
    page.EnsureInit();
    // Gives the list real geometry, so that clicks land on rows and the menu's position can be
    // compared with them.
    page.resize(600, 400);
    auto* list = page.findChild<QTreeWidget*>();
    ASSERT_NE(list, nullptr);
    ListMenuDriver menus(list);
    // Keeps row 2, used after the loop, within range and makes sure the loop covers rows well
    // below the header.
    ASSERT_GE(list->topLevelItemCount(), 4);
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        const QString id = list->topLevelItem(row)->text(0);
        SCOPED_TRACE(id.toStdString());
        QString opened;
        // The dialog is left by Cancel, so nothing is stored and the rows keep their order while
        // the loop walks through them.
        ModalSteps driver({ModalSteps::Dialog<CUserDlg>([&opened](CUserDlg* d) { opened = d->UserIdEdit()->text(); }, 2)});
        EXPECT_TRUE(menus.RightClick(row, CConfigListPage::ID_PM_EDIT).chosen);
        EXPECT_EQ(opened.toStdString(), id.toStdString());
        EXPECT_TRUE(driver.AllUsed());
    }

    list->setCurrentItem(list->topLevelItem(2));
    const QString id = list->topLevelItem(2)->text(0);
    QString opened;
    ModalSteps driver({ModalSteps::Dialog<CUserDlg>([&opened](CUserDlg* d) { opened = d->UserIdEdit()->text(); }, 2)});
    const ListMenuSeen seen = menus.MenuKey(CConfigListPage::ID_PM_EDIT);
    EXPECT_TRUE(seen.chosen);
    EXPECT_EQ(opened.toStdString(), id.toStdString());
    // visualItemRect is relative to the viewport while the menu's geometry is in screen
    // coordinates, so the corner is mapped before the two are compared.
    const QRect rowRect = list->visualItemRect(list->topLevelItem(2));
    const QRect rowOnScreen(list->viewport()->mapToGlobal(rowRect.topLeft()), rowRect.size());
    // Allows the menu to open on the row or directly below it: for a row 20 pixels high at y 100,
    // a top edge from 100 to 139 passes.
    EXPECT_TRUE(rowOnScreen.adjusted(0, 0, 0, rowRect.height()).contains(seen.geometry.topLeft()))
        << "menu at " << seen.geometry.x() << "," << seen.geometry.y() << ", row at " << rowOnScreen.x() << ","
        << rowOnScreen.y();

    const ListMenuSeen empty = menus.RightClick(-1, CConfigListPage::ID_PM_EDIT);
    EXPECT_TRUE(empty.shown);
    // The driver asked for Properties, but that action is disabled where no row was hit, so
    // nothing is chosen and no dialog opens.
    EXPECT_FALSE(empty.chosen);
    EXPECT_EQ(empty.enabled, QStringList{QString::number(CConfigListPage::ID_PM_ADD)});
}

// Removing a group blanks the group name of every user that names it, on
// its member list or not; the reserved names are kept exactly, not in other
// letter case.
TEST_F(UserEditorTest, RemoveGroupBlanksItsUsersButNotReservedOnes)
{
    m_users->AddUser(MakeUser("stray", "Stray", "A")); // names A, not on its list
    CAllGroupsDlg page;
    for (const char* reserved : {"Users", "Operators", "Administrators"}) {
        SCOPED_TRACE(reserved);
        // Scripted with a single box: a reserved group is refused outright, without the question
        // that other groups get.
        ModalSteps driver({ModalSteps::Box(QMessageBox::Ok)});
        Run(page, CConfigListPage::ID_PM_DELETE, reserved, driver);
        EXPECT_EQ(driver.m_boxTexts,
                  std::vector<std::string>{std::string("Reserved group name ") + reserved +
                                           " cannot be removed from the configuration."});
        EXPECT_GE(m_users->FindGroupByName(reserved), 0);
    }
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        ModalSteps driver({ModalSteps::Box(QMessageBox::Yes)});
        Run(page, CConfigListPage::ID_PM_DELETE, "users", driver);
        EXPECT_LT(m_users->FindGroupByName("users"), 0);
        // Both names exist at this point, so the deletion has to match letter case to hit "users"
        // and spare "Users".
        EXPECT_GE(m_users->FindGroupByName("Users"), 0);
    }
    ModalSteps driver({ModalSteps::Box(QMessageBox::Yes)});
    Run(page, CConfigListPage::ID_PM_DELETE, "A", driver);
    EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Are you sure you want to delete group A from the configuration?"});
    EXPECT_LT(m_users->FindGroupByName("A"), 0);
    for (const char* id : {"zed", "amy", "stray"})
        EXPECT_EQ(UserOf(*m_users, id).m_strGroup, "") << id;
    // Only users naming the removed group are blanked; Bob, in B, keeps his.
    EXPECT_EQ(UserOf(*m_users, "Bob").m_strGroup, "B");
    EXPECT_TRUE(ServerConfigChangedFlags().m_bUsersChanged);
    EXPECT_EQ(Column(page, 0), (std::vector<std::string>{"Administrators", "B", "Operators", "Users"}));
}

// A user carries a single group name, so a copied member list would place zed and amy in two
// groups at once. The classes are copied, since several groups may name the same class.
TEST_F(UserEditorTest, DuplicatedGroupStartsWithoutMembers)
{
    CAllGroupsDlg page;
    ModalSteps driver({ModalSteps::Dialog<CGroupDlg>([](CGroupDlg* dialog) {
        EXPECT_EQ(dialog->MemberList()->count(), 0);
        EXPECT_TRUE(dialog->NameEdit()->isEnabled());
        dialog->NameEdit()->setText("A2");
    })});
    Run(page, CConfigListPage::ID_PM_COPY, "A", driver);
    EXPECT_TRUE(GroupOf(*m_users, "A2").m_lstMembers.empty());
    EXPECT_EQ(GroupOf(*m_users, "A2").m_lstClasses, std::vector<std::string>{"Gold"});
    EXPECT_EQ(GroupOf(*m_users, "A").m_lstMembers, (std::vector<std::string>{"zed", "amy"}));
    EXPECT_EQ(UserOf(*m_users, "zed").m_strGroup, "A");
    ExpectSortedByFirstColumn(page);
}

TEST_F(UserEditorTest, GroupNameChecks)
{
    struct Case {
        const char* name;
        int command;
        const char* key;
        const char* typed;
        const char* message;
    };
    // The text for a blank name differs by command: one space after the first sentence for Add,
    // two for Duplicate. Both are compared exactly, so they cannot be merged without changing this
    // table.
    const Case cases[] = {
        {"new group, blank name", CConfigListPage::ID_PM_ADD, "", "",
         "The name field cannot be blank. Please enter a unique group name."},
        {"duplicate blanked", CConfigListPage::ID_PM_COPY, "B", "",
         "The name field cannot be blank.  Please enter a unique group name."},
        {"name taken", CConfigListPage::ID_PM_ADD, "", "B", "Group \"B\" already exists.  Please enter a unique group name."},
    };
    CAllGroupsDlg page;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = m_users->m_arrGroups.size();
        // The same three windows as for users: the dialog confirmed, the message, the dialog
        // again, left by Cancel.
        ModalSteps driver({ModalSteps::Dialog<CGroupDlg>([&c](CGroupDlg* dialog) { dialog->NameEdit()->setText(c.typed); }),
                            ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CGroupDlg>(nullptr, 2)});
        Run(page, c.command, c.key, driver);
        EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{c.message});
        EXPECT_EQ(m_users->m_arrGroups.size(), before);
    }
}

// The Administrators group keeps its right to change the server's
// configuration; a group of the same name in other letter case does not.
TEST_F(UserEditorTest, AdministratorsKeepModifyServerConfig)
{
    for (const char* name : {"Administrators", "administrators"}) {
        SCOPED_TRACE(name);
        CGroupInfo group = MakeGroup(name, {});
        group.m_bModifyServerConfig = true;
        CGroupDlg dialog;
        dialog.SetMode(CGroupDlg::kModeEdit);
        dialog.SetGroup(group);
        dialog.show();
        // The box is scripted for both names but comes up for the reserved one alone, so this test
        // does not ask whether the script was used up.
        ModalSteps driver({ModalSteps::Box(QMessageBox::Ok)});
        const bool reserved = std::string(name) == "Administrators";
        // The right starts out set, so this click takes the tick away. For "Administrators" the
        // message appears and the tick returns; for "administrators" it stays off without a
        // message.
        dialog.AuthorityBox(CGroupDlg::kModifyConfig)->click();
        EXPECT_EQ(dialog.AuthorityBox(CGroupDlg::kModifyConfig)->isChecked(), reserved);
        EXPECT_EQ(driver.m_boxTexts.empty(), !reserved);
        ASSERT_TRUE(dialog.OnOK());
        CGroupInfo out;
        dialog.GetGroup(out);
        EXPECT_EQ(out.m_bModifyServerConfig, reserved);
        if (reserved) {
            EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Modify Server Config authorization required by Administrators"});
        }
    }
}

TEST_F(UserEditorTest, ReadOnlyConflictNamesFirstAuthorityInOrder)
{
    using A = CGroupDlg::Authority;
    struct Case {
        const char* name;
        std::vector<A> loaded;
        A clicked;
        const char* conflict; // null: accepted
    };
    // When several rights conflict, one is named, by fixed order and not by the order loaded. With
    // Respond and Halt/Delete Scripts both set the message names the latter, and Use Scripts comes
    // before Logoff.
    const Case cases[] = {
        {"use scripts under read only", {CGroupDlg::kReadOnly}, CGroupDlg::kUseScripts, "Use Scripts"},
        {"read only over use and logoff", {CGroupDlg::kUseScripts, CGroupDlg::kLogoff}, CGroupDlg::kReadOnly, "Use Scripts"},
        {"read only over respond and halt", {CGroupDlg::kRespond, CGroupDlg::kManageScripts}, CGroupDlg::kReadOnly,
         "Halt/Delete Scripts"},
        // A loaded conflict stays until the operator ticks another box.
        {"loaded conflict", {CGroupDlg::kReadOnly, CGroupDlg::kUseScripts}, CGroupDlg::kLogoff, "Use Scripts"},
        {"no read only", {CGroupDlg::kRespond}, CGroupDlg::kLogoff, nullptr},
    };
    // Gives the six flags as pointers into the passed group, to be indexed by CGroupDlg's
    // authority values. The order must follow that enumeration, and the pointers are good only as
    // long as the group lives.
    auto flags = [](CGroupInfo& g) {
        return std::array<bool*, CGroupDlg::kAuthorities>{&g.m_bModifyServerConfig, &g.m_bManageScripts, &g.m_bUseScripts,
                                                         &g.m_bRespondToMessages, &g.m_bLogoffUsers, &g.m_bReadOnlySession};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CGroupInfo group = MakeGroup("G", {});
        for (A a : c.loaded)
            *flags(group)[a] = true;
        CGroupDlg dialog;
        dialog.SetMode(CGroupDlg::kModeEdit);
        dialog.SetGroup(group);
        dialog.show();
        ModalSteps driver({ModalSteps::Box(QMessageBox::Ok)});
        dialog.AuthorityBox(c.clicked)->click();
        if (c.conflict) {
            EXPECT_EQ(driver.m_boxTexts,
                      std::vector<std::string>{std::string("Read Only authorization conflicts with ") + c.conflict});
            EXPECT_EQ(driver.m_boxIcons, std::vector<QMessageBox::Icon>{QMessageBox::Warning});
            // The refused tick is taken back, so the box agrees with what OK will store.
            EXPECT_FALSE(dialog.AuthorityBox(c.clicked)->isChecked());
        } else {
            EXPECT_TRUE(driver.m_boxTexts.empty());
        }
        // OK accepts a conflict that was loaded with the group; the check belongs to ticking a
        // box, not to saving.
        ASSERT_TRUE(dialog.OnOK());
        CGroupInfo out;
        dialog.GetGroup(out);
        // The clicked right is stored exactly when no conflict was expected, while the loaded ones
        // come back unchanged in both cases.
        EXPECT_EQ(*flags(out)[c.clicked], c.conflict == nullptr);
        for (A a : c.loaded)
            EXPECT_TRUE(*flags(out)[a]) << a;
    }
}

// Members moved on the Members tab change the users' group names at OK
// only; a move in and back out changes no user.
TEST_F(UserEditorTest, GroupMembersTab)
{
    // Joins the fixture's loner as the second user without a group, so that one can stay in B
    // while the other goes back out.
    m_users->AddUser(MakeUser("free", "Free", ""));
    CAllGroupsDlg page;
    ModalSteps driver({ModalSteps::Dialog<CGroupDlg>([](CGroupDlg* dialog) {
        QListWidget* unassigned = dialog->UnassignedList();
        QListWidget* members = dialog->MemberList();
        // A failed ASSERT here leaves just this function, not the test; it keeps the steps below
        // from working on lists that are not as expected.
        ASSERT_EQ(unassigned->count(), 2); // free, loner
        EXPECT_EQ(members->count(), 1);
        for (int i = 0; i < unassigned->count(); ++i)
            unassigned->item(i)->setSelected(true);
        // Both unassigned users join Bob, which makes three members. Users and groups in the
        // configuration are still untouched at this point.
        dialog->Button(CGroupDlg::IDC_ADD)->click();
        EXPECT_EQ(members->count(), 3);
        EXPECT_EQ(unassigned->count(), 0);
        // loner goes back out again.
        members->clearSelection();
        members->findItems("loner", Qt::MatchExactly).first()->setSelected(true);
        members->findItems("Bob", Qt::MatchExactly).first()->setSelected(true);
        dialog->Button(CGroupDlg::IDC_REMOVE)->click();
        // A move out cancels the earlier move in: free and loner went in and loner came out again,
        // so free alone counts as added.
        EXPECT_EQ(dialog->AddedUsers(), std::vector<std::string>{"free"});
        // loner's move in and back out leaves him among the removed only.
        EXPECT_EQ(dialog->RemovedUsers().size(), 2u);
        // The class tab: Silver ticked as well.
        dialog->ClassList()->findItems("Silver", Qt::MatchExactly).first()->setCheckState(Qt::Checked);
    })});
    Run(page, CConfigListPage::ID_PM_EDIT, "B", driver);
    EXPECT_EQ(GroupOf(*m_users, "B").m_lstMembers, std::vector<std::string>{"free"});
    EXPECT_EQ(UserOf(*m_users, "free").m_strGroup, "B");
    // loner was among the removed users, but had no group to begin with, so his name is blank
    // before and after.
    EXPECT_EQ(UserOf(*m_users, "loner").m_strGroup, "");
    EXPECT_EQ(UserOf(*m_users, "Bob").m_strGroup, "");
    EXPECT_EQ(GroupOf(*m_users, "B").m_lstClasses, std::vector<std::string>{"Silver"});
    // An edited group goes to the end of the stored array, as edited users do.
    EXPECT_EQ(m_users->m_arrGroups.back().m_strName, "B");
}

TEST_F(UserEditorTest, ClassesTabWithoutClassesStoresNothing)
{
    m_classes->m_arrClasses.clear();
    CGroupDlg dialog;
    dialog.show();
    // With no classes configured the list still has one line, a placeholder text that is not a
    // class.
    ASSERT_EQ(dialog.ClassList()->count(), 1);
    EXPECT_EQ(dialog.ClassList()->item(0)->text(), CGroupDlg::kNoClassesText);
    // Selecting everything could take the placeholder as well; the group that comes out must not
    // carry its text as a class name.
    dialog.OnSelect(true, true);
    dialog.NameEdit()->setText("Fresh");
    ASSERT_TRUE(dialog.OnOK());
    CGroupInfo out;
    dialog.GetGroup(out);
    EXPECT_TRUE(out.m_lstClasses.empty());
}

// Walks through add, refused add, edit and delete on one page, with the results of the earlier
// blocks still in place for the later ones.
TEST_F(UserEditorTest, SessionClassesPage)
{
    CClassPropertyPage page;
    {
        // Names differing only in case are different classes.
        ModalSteps driver({ModalSteps::Dialog<CClassDialog>([](CClassDialog* dialog) {
            EXPECT_EQ(dialog->GroupList()->count(), 0);
            dialog->NameEdit()->setText("gold");
        })});
        Run(page, CConfigListPage::ID_PM_ADD, "", driver);
        EXPECT_GE(m_classes->FindClassByName("gold"), 0);
        // Adding a class raises the general changed counter but not the flag for users, since the
        // user configuration was not touched.
        EXPECT_FALSE(ServerConfigChangedFlags().m_bUsersChanged);
        EXPECT_NE(s_nConfigChanged, 0);
    }
    {
        // Refused because "Gold" matches exactly; "gold", added just before, was allowed next to
        // it.
        ModalSteps driver({ModalSteps::Dialog<CClassDialog>([](CClassDialog* dialog) { dialog->NameEdit()->setText("Gold"); }),
                            ModalSteps::Box(QMessageBox::Ok), ModalSteps::Dialog<CClassDialog>(nullptr, 2)});
        Run(page, CConfigListPage::ID_PM_ADD, "", driver);
        EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Class \"Gold\" already exists.  Please enter a unique class name."});
    }
    {
        ModalSteps driver({ModalSteps::Dialog<CClassDialog>([](CClassDialog* dialog) {
            EXPECT_FALSE(dialog->NameEdit()->isEnabled());
            // Both lists are found by class name: group A has Gold among its classes and session
            // MVS1 uses it.
            ASSERT_EQ(dialog->GroupList()->count(), 1);
            EXPECT_EQ(dialog->GroupList()->item(0)->text(), "A");
            ASSERT_EQ(dialog->SessionList()->count(), 1);
            EXPECT_EQ(dialog->SessionList()->item(0)->text(), "MVS1");
            dialog->DescriptionEdit()->setText("first class");
        })});
        Run(page, CConfigListPage::ID_PM_EDIT, "Gold", driver);
        // The edited class is stored last, so it is read from the back of the array.
        EXPECT_EQ(m_classes->m_arrClasses.back().m_strDescription, "first class");
    }
    ModalSteps driver({ModalSteps::Box(QMessageBox::Yes)});
    Run(page, CConfigListPage::ID_PM_DELETE, "Gold", driver);
    EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Are you sure you want to delete class Gold from the configuration?"});
    EXPECT_LT(m_classes->FindClassByName("Gold"), 0);
    // References stay behind.
    EXPECT_EQ(GroupOf(*m_users, "A").m_lstClasses, std::vector<std::string>{"Gold"});
    // Groups and sessions keep the deleted class's name, so code that follows such a name has to
    // cope with finding no class.
    EXPECT_EQ(m_hosts->m_arrHosts[0].m_strClass, "Gold");
    EXPECT_EQ(Column(page, 0), (std::vector<std::string>{"gold", "Silver"}));
}

// ---------------------------------------------------------------------------
// Restrictions

TEST(RestrictionAddressTest, WhatANewEntryMayBe)
{
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.10", true}, {"::1", true},          {"fe80::1:2", true},    {"host.example.org", true},
        {"kvn-01", true},       {"host.", true},        {"", false},           {" ", false},
        {"bad entry", false},   {"10.0.0.1 ", false},   {"1.2.3.456", false},  {"-host", false},
        {"a..b", false},        {"under_score", false}, {"300.1.1.1", false},  {".lead", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(IsValidRestrictionAddress(text), valid) << '"' << text << '"';
}

namespace {

// Makes a step that types the address and confirms. The pointer alone is captured, so the text
// must outlive the driver, as string literals do.
ModalSteps::Step AddAddress(const char* address)
{
    return ModalSteps::Dialog<CTcpipRestrictionDlg>(
        [address](CTcpipRestrictionDlg* dialog) { dialog->AddressEdit()->setText(address); });
}

} // namespace

TEST_F(UserEditorTest, RestrictionAddressesNewestFirstListSorted)
{
    CUserAccessDlg dialog;
    // Set before the dialog is shown, as its opener would do. The entry would be refused if typed,
    // yet a stored one is loaded and kept.
    dialog.m_arrAddresses = {"bad entry"};
    dialog.show();
    {
        ModalSteps driver({AddAddress("10.0.0.2"), AddAddress("10.0.0.1"), AddAddress("10.0.0.2")});
        dialog.OnUseraccessAdd();
        dialog.OnUseraccessAdd();
        dialog.OnUseraccessAdd();
        EXPECT_TRUE(driver.AllUsed());
    }
    // Every add goes to the front: after .2, .1 and .2 again the array reads .2, .1, .2, with the
    // old entry last. The repeated address is kept as a second entry.
    EXPECT_EQ(dialog.m_arrAddresses, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.2", "bad entry"}));
    std::vector<std::string> shown;
    for (int i = 0; i < dialog.AddressList()->count(); ++i)
        shown.push_back(dialog.AddressList()->item(i)->text().toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.2", "bad entry"}));
    // Adding an address marks the configuration as changed at once, without waiting for OK.
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bUsersChanged);

    // Delete takes the focused line and one equal entry.
    dialog.AddressList()->setCurrentRow(1);
    dialog.OnUseraccessDelete();
    EXPECT_EQ(dialog.m_arrAddresses, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "bad entry"}));
    EXPECT_EQ(dialog.AddressList()->count(), 3);

    // A malformed new entry is refused and the dialog stays open for another.
    ModalSteps driver({AddAddress("no good"), ModalSteps::Box(QMessageBox::Ok),
                        ModalSteps::Dialog<CTcpipRestrictionDlg>(nullptr, 2)});
    dialog.OnUseraccessAdd();
    EXPECT_TRUE(driver.AllUsed());
    EXPECT_EQ(driver.m_boxTexts, std::vector<std::string>{"Please enter a valid IPv4 or IPv6 address or host name."});
    EXPECT_EQ(dialog.m_arrAddresses.size(), 3u);
}

TEST_F(UserEditorTest, LocalOnlyGreysAddressControlsOnly)
{
    CUserAccessDlg dialog;
    dialog.show();
    // Nothing was filled in before showing, so the members' initial values appear: callback
    // required, 10 for the modem and 30 for TCP/IP.
    EXPECT_TRUE(dialog.CallbackRadio()->isChecked()); // the class defaults
    EXPECT_EQ(dialog.IdleModemEdit()->text(), "10");
    EXPECT_EQ(dialog.IdleTcpipEdit()->text(), "30");
    dialog.LocalOnlyBox()->click();
    for (QWidget* widget : std::initializer_list<QWidget*>{dialog.CallbackPhoneEdit(), dialog.AddressList(),
                                                          dialog.AddButton(), dialog.DeleteButton()})
        EXPECT_FALSE(widget->isEnabled()) << widget->objectName().toStdString();
    for (QWidget* widget : std::initializer_list<QWidget*>{dialog.NoCallbackRadio(), dialog.CallbackRadio(),
                                                          dialog.AnyAddressRadio(), dialog.ListedAddressesRadio(),
                                                          dialog.IdleModemEdit(), dialog.IdleTcpipEdit()})
        EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    // The second click has to undo the first, so the state follows the box both ways.
    dialog.LocalOnlyBox()->click();
    EXPECT_TRUE(dialog.AddressList()->isEnabled());
}

// The restrictions travel through the user dialog's working copy: an OK
// keeps stored values it does not check, a Cancel loses the added address
// though the configuration stays marked changed.
TEST_F(UserEditorTest, RestrictionsThroughUserDialog)
{
    // Carries values that must survive an OK unchanged: a malformed address and a time-out of
    // 99999, neither of which the test edits.
    CUserInfo user = MakeUser("rex", "Rex", "");
    user.m_arrIpAddresses = {"bad entry"};
    user.m_nIdleModemTimeout = 99999;
    user.m_strCallbackPhone = "555-0100";
    user.m_strEmail = "rex@example.org";
    {
        CUserDlg dialog;
        dialog.SetMode(CUserDlg::kModeEdit);
        // Mode and user are set before the dialog is shown, because the controls are filled from
        // them.
        dialog.SetUser(user);
        dialog.show();
        ModalSteps driver({ModalSteps::Dialog<CUserAccessDlg>([](CUserAccessDlg* access) {
                                EXPECT_EQ(access->IdleModemEdit()->text(), "99999");
                                access->NoCallbackRadio()->setChecked(true);
                                access->ListedAddressesRadio()->setChecked(true);
                            }),
                            ModalSteps::Dialog<CUserNotificationDlg>([](CUserNotificationDlg* notification) {
                                EXPECT_EQ(notification->EmailEdit()->text(), "rex@example.org");
                                notification->PagerEdit()->setText("pg-1");
                            })});
        dialog.RestrictionsButton()->click();
        // Called directly because the button for it is not visible in the dialog.
        dialog.OnUserNotification();
        EXPECT_TRUE(driver.AllUsed());
        ASSERT_TRUE(dialog.OnOK());
        CUserInfo out;
        dialog.GetUser(out);
        EXPECT_EQ(out.m_arrIpAddresses, std::vector<std::string>{"bad entry"});
        EXPECT_EQ(out.m_nIdleModemTimeout, 99999u);
        // Not set in the test's user, so this is the default, carried through the restrictions
        // dialog and back.
        EXPECT_EQ(out.m_nIdleTcpipTimeout, 30u);
        EXPECT_EQ(out.m_strCallbackPhone, "555-0100");
        EXPECT_FALSE(out.m_bCallbackRequired);
        EXPECT_TRUE(out.m_bTcpipRestricted);
        EXPECT_EQ(out.m_strPagerId, "pg-1");
        EXPECT_EQ(out.m_strPassword, "pw-rex");
    }
    // The first half has changed things; cleared so that the checks below see what the second half
    // alone does.
    s_nConfigChanged = 0;
    ServerConfigChangedFlags() = {};
    CUserDlg dialog;
    dialog.SetMode(CUserDlg::kModeEdit);
    dialog.SetUser(user);
    dialog.show();
    // The first step presses Add and, with result 0, leaves the restrictions dialog open. The
    // address dialog comes up above it and is confirmed, then the restrictions dialog is left by
    // Cancel.
    ModalSteps driver({ModalSteps::Dialog<CUserAccessDlg>(
                            [](CUserAccessDlg* access) { ModalSteps::Click(access->AddButton()); }, 0),
                        AddAddress("10.1.1.1"), ModalSteps::Dialog<CUserAccessDlg>(nullptr, 2)});
    dialog.RestrictionsButton()->click();
    EXPECT_TRUE(driver.AllUsed());
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bUsersChanged);
    CUserInfo out;
    dialog.GetUser(out);
    EXPECT_EQ(out.m_arrIpAddresses, std::vector<std::string>{"bad entry"});
}

// "ten" is no number and "-1" is one but negative; both are refused with one message.
TEST_F(UserEditorTest, TimeoutMustBeACount)
{
    CUserAccessDlg dialog;
    dialog.show();
    for (const char* text : {"ten", "-1"}) {
        SCOPED_TRACE(text);
        dialog.IdleTcpipEdit()->setText(text);
        ModalSteps driver({ModalSteps::Box(QMessageBox::Ok)});
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(driver.m_boxTexts.size(), 1u);
        // A refused OK leaves the member at its old value, although the edit field still shows the
        // bad text.
        EXPECT_EQ(dialog.m_nIdleTcpipTimeout, 30);
    }
}
