// The Function Key Macros page and its definition dialog on the offscreen
// platform, over a registered host list the test fills: the syntax check by
// session type, the banks and the failing key, Insert and its target, the
// name checks, and the page's commands.
#include "client/editor/config_test_support.h"
#include "client/editor/list_menu_test_support.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/macro_page.h"
#include "config/host_cfg.h"
#include "config/macro_cfg.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Exercises the macro dialog and the page through their real widgets and reads the results back
// from the widgets, from the CMacroCfg that GetMacro fills, or from the registered host list. The
// fixture creates that list before any dialog or page, because both work on whichever list is
// registered. Dialog tests use show() instead of exec(), so they can call OnOK themselves and
// check its result and whether the window stayed open. Page tests trigger menu commands that block
// in a modal dialog, so the ModalDriver that fills the dialog, and the BoxAnswerer for message
// boxes, must exist before the command runs.
constexpr const char* kSyntaxFailed = "Macro failed syntax check.";

// The key texts stay as CMacroCfg's constructor leaves them. Tests fill the ones they need by
// zero-based index, so F1 is m_arrMacros[0] and F17 is m_arrMacros[16].
CMacroCfg Macro(const std::string& name, uint32_t type, const std::string& description = {})
{
    CMacroCfg macro;
    macro.m_strName = name;
    macro.m_strDescription = description;
    macro.m_eSessionType = type;
    return macro;
}

// Keeps the list's row order, so comparing the result with a vector checks order as well as
// content.
std::vector<std::string> Items(const QListWidget* list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list->count(); ++i)
        items.push_back(list->item(i)->text().toStdString());
    return items;
}

class MacroDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // The change counter and the server flags are globals shared by the tests of this program;
        // they are cleared here and again in TearDown so that one test's edits cannot satisfy or
        // break another's checks.
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_pHosts = std::make_unique<CConfiguredHosts>();
        // Constructing the list is what registers it. If another list were registered, the dialogs
        // would check names against the wrong sets, so the setup stops here.
        ASSERT_EQ(CConfiguredHosts::GetRegistered(), m_pHosts.get());
        // Gives the unique-name check a name to collide with; the sets the other dialog tests save
        // are called NEW or UNIX and pass it.
        m_pHosts->AddMacro(Macro("EXISTING", HOST_TYPE_NONE));
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // A dialog shown (not modal) for the set, in the mode.
    std::unique_ptr<CPfkMacroCfgDlg> Open(const CMacroCfg& macro, uint32_t mode = CPfkMacroCfgDlg::MODE_UNIQUE)
    {
        auto dialog = std::make_unique<CPfkMacroCfgDlg>();
        // Set and mode go in before the window is shown, so what a test reads right after Open
        // already reflects both.
        dialog->SetMacro(macro);
        dialog->SetMode(mode);
        dialog->show();
        dialog->activateWindow();
        // Lets the show and activation events arrive. Qt delivers focus events to widgets of the
        // active window, and the insert target depends on them.
        QApplication::processEvents();
        return dialog;
    }

    std::unique_ptr<CConfiguredHosts> m_pHosts;
};

TEST_F(MacroDialogTest, SyntaxCheckByType)
{
    // Ends up with 21 values: the generic type plus 3 to 25 (23 values) less the three skipped
    // ones.
    std::vector<uint32_t> everyType = {HOST_TYPE_NONE};
    for (uint32_t type = 3; type <= 25; ++type)
        if (type != 11 && type != 14 && type != 18)
            everyType.push_back(type);
    struct Case {
        const char* text;
        std::vector<uint32_t> types;
        bool passes;
    };
    // The escape rules do not depend on the type: the common map and the
    // Tandem map (which nests it) stand for all.
    const std::vector<uint32_t> both = {HOST_TYPE_NONE, HOST_TYPE_TANDEM_6530};
    // A tilde starts an escape: "~~" passes, while a tilde at the end or before a plain character
    // such as x fails. "~[" needs a closing bracket and a known name spelled in the right case, so
    // ESC passes and Esc fails. Turnaround is known to the Tandem type but not to the four types
    // in the last row.
    const Case cases[] = {
        {"", everyType, true},
        {"LOGON~~X", everyType, true},
        {"~", both, false},
        {"AB~", both, false},
        {"~x", both, false},
        {"~[ESC", both, false},
        {"~[ESC]", everyType, true},
        {"~[Esc]", both, false},
        {"~[NOSUCH]", both, false},
        {"~[Turnaround]", {HOST_TYPE_TANDEM_6530}, true},
        {"~[Turnaround]", {HOST_TYPE_NONE, HOST_TYPE_HP_2392, HOST_TYPE_3151_ES9000, HOST_TYPE_VT220}, false},
    };
    for (const Case& c : cases) {
        for (uint32_t type : c.types) {
            SCOPED_TRACE(std::string(c.text) + " type " + std::to_string(type));
            CMacroCfg macro = Macro("NEW", type);
            macro.m_arrMacros[0] = c.text;
            // A passing OnOK closes the dialog, so every pair of text and type gets a new one.
            auto dialog = Open(macro);
            // Must be alive before OnOK: the failure message is modal and would otherwise wait for
            // an answer that never comes.
            BoxAnswerer boxes;
            EXPECT_EQ(dialog->OnOK(), c.passes);
            // Comparing the whole vector also proves that a pass shows no box and that a failure
            // shows exactly one.
            EXPECT_EQ(boxes.m_texts, c.passes ? std::vector<std::string>{} : std::vector<std::string>{kSyntaxFailed});
            if (!c.passes) {
                EXPECT_EQ(boxes.m_icons[0], QMessageBox::Warning);
            }
            EXPECT_EQ(dialog->isVisible(), !c.passes);
        }
    }
}

TEST_F(MacroDialogTest, AFailureOnF17ShowsTheSecondBankWithF17Focused)
{
    CMacroCfg macro = Macro("NEW", HOST_TYPE_NONE);
    // A valid text on F1 lets the first bank pass, so the check has to go on to the second bank to
    // find the failure.
    macro.m_arrMacros[0] = "~[CR]";
    // Index 16 is F17, which is field 17 - 12 = 5 of the second bank; the label, text and focus
    // checks below all use field 5.
    macro.m_arrMacros[16] = "bad~";
    auto dialog = Open(macro);
    EXPECT_EQ(dialog->ShownBank(), 1);
    {
        BoxAnswerer boxes;
        EXPECT_FALSE(dialog->OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kSyntaxFailed});
    }
    EXPECT_EQ(dialog->ShownBank(), 2);
    EXPECT_EQ(dialog->Tabs()->currentIndex(), 1);
    EXPECT_EQ(dialog->KeyLabel(5)->text(), "F17:");
    EXPECT_EQ(dialog->KeyEdit(5)->text(), "bad~");
    // QWidget::focusWidget names the child that last took the focus within this window, so the
    // check does not depend on the window being active.
    EXPECT_EQ(dialog->focusWidget(), dialog->KeyEdit(5));

    // Mended, the set passes and keeps both banks' texts.
    dialog->KeyEdit(5)->setText("good");
    EXPECT_TRUE(dialog->OnOK());
    CMacroCfg out;
    // The fields still show the second bank here, so F1's text has to come from the set the dialog
    // holds, not from a widget.
    dialog->GetMacro(out);
    EXPECT_EQ(out.m_arrMacros[0], "~[CR]");
    EXPECT_EQ(out.m_arrMacros[16], "good");
    EXPECT_EQ(out.m_strName, "NEW");
}

TEST_F(MacroDialogTest, TabsKeepTextsAndInsertWritesAtTheFocusedField)
{
    auto dialog = Open(Macro("NEW", HOST_TYPE_TANDEM_6530));
    EXPECT_EQ(dialog->KeyLabel(1)->text(), "F1:");
    // With a name selected, the empty fields below can be explained by the missing insert target
    // alone.
    dialog->CommonList()->setCurrentRow(0);
    const std::string first = dialog->CommonList()->item(0)->text().toStdString();

    // No field focused yet: Insert does nothing.
    dialog->CommonInsert()->click();
    for (int n = 1; n <= 12; ++n)
        EXPECT_TRUE(dialog->KeyEdit(n)->text().isEmpty());

    dialog->KeyEdit(3)->setText("AB");
    dialog->KeyEdit(3)->setFocus();
    // The insert target is set when the focus event arrives, so the events are processed before
    // InsertKey is read.
    QApplication::processEvents();
    ASSERT_EQ(dialog->InsertKey(), 3);
    // Position 1 lies between A and B, so the insertion must split the text: "A", then "~[", the
    // name and "]", then "B". The cursor is placed last because setText moves it to the end.
    dialog->KeyEdit(3)->setCursorPosition(1);
    dialog->CommonInsert()->click();
    EXPECT_EQ(dialog->KeyEdit(3)->text().toStdString(), "A~[" + first + "]B");

    // Another tab: the target is gone until a field is focused again.
    dialog->Tabs()->setCurrentIndex(1);
    EXPECT_EQ(dialog->ShownBank(), 2);
    EXPECT_EQ(dialog->KeyLabel(1)->text(), "F13:");
    EXPECT_EQ(dialog->InsertKey(), 0);
    dialog->CommonInsert()->click();
    // The same twelve fields serve both banks. They are empty now because F13 to F24 have no
    // texts, although F3 was filled a moment ago.
    for (int n = 1; n <= 12; ++n)
        EXPECT_TRUE(dialog->KeyEdit(n)->text().isEmpty());

    dialog->KeyEdit(2)->setFocus();
    QApplication::processEvents();
    // Field 2 of the second bank is key 12 + 2 = 14, stored at index 13, which is where the saved
    // set is checked at the end.
    ASSERT_EQ(dialog->InsertKey(), 14);
    dialog->SpecificList()->setCurrentRow(dialog->SpecificList()->count() - 1);
    dialog->SpecificInsert()->click();
    EXPECT_EQ(dialog->KeyEdit(2)->text(), "~[Turnaround]");

    // Going back must store F14 and reload F3; the save that follows then has to deliver texts
    // from both banks.
    dialog->Tabs()->setCurrentIndex(0);
    EXPECT_EQ(dialog->KeyEdit(3)->text().toStdString(), "A~[" + first + "]B");
    EXPECT_TRUE(dialog->OnOK());
    CMacroCfg out;
    dialog->GetMacro(out);
    EXPECT_EQ(out.m_arrMacros[2], "A~[" + first + "]B");
    EXPECT_EQ(out.m_arrMacros[13], "~[Turnaround]");
}

TEST_F(MacroDialogTest, TypeListAndTheTypesOwnKeys)
{
    auto dialog = Open(Macro("NEW", HOST_TYPE_TANDEM_6530));
    QComboBox* types = dialog->TypeList();
    ASSERT_EQ(types->count(), 21);
    EXPECT_EQ(types->itemText(0), "3151 for 3745");
    EXPECT_EQ(types->currentText(), "Tandem 6530 Emulation");
    EXPECT_EQ(Items(dialog->CommonList()).size(), 33u);
    EXPECT_EQ(Items(dialog->SpecificList()),
              (std::vector<std::string>{"Current Page", "Cursor Position", "Turnaround"}));
    EXPECT_TRUE(dialog->SpecificGroup()->isEnabled());

    // A type without names of its own disables the specific keys.
    types->setCurrentIndex(types->findText("HP 2392 Emulation"));
    // Called directly because a combo box emits activated for a user's choice but not for
    // setCurrentIndex; the test thus does not depend on which signal the dialog listens to.
    dialog->OnSelchangeType();
    EXPECT_TRUE(Items(dialog->SpecificList()).empty());
    EXPECT_FALSE(dialog->SpecificList()->isEnabled());
    EXPECT_FALSE(dialog->SpecificInsert()->isEnabled());
    EXPECT_FALSE(dialog->SpecificGroup()->isEnabled());
    types->setCurrentIndex(types->findText("Generic Macro"));
    dialog->OnSelchangeType();
    EXPECT_TRUE(dialog->OnOK());
    CMacroCfg out;
    dialog->GetMacro(out);
    EXPECT_EQ(out.m_eSessionType, static_cast<uint32_t>(HOST_TYPE_NONE));

    // Type 27 has no entry: nothing is selected and the type is kept.
    auto other = Open(Macro("UNIX", HOST_TYPE_3151_UNIX));
    EXPECT_EQ(other->TypeList()->currentIndex(), -1);
    EXPECT_TRUE(other->OnOK());
    other->GetMacro(out);
    EXPECT_EQ(out.m_eSessionType, static_cast<uint32_t>(HOST_TYPE_3151_UNIX));
}

TEST_F(MacroDialogTest, NameChecksByMode)
{
    struct Case {
        const char* name;
        uint32_t mode;
        const char* box; // nullptr: accepted
    };
    // The lower-case row shows that names are compared with case. The last row shows that a fixed
    // name may already be in the list, as it is whenever an existing set is edited.
    const Case cases[] = {
        {"EXISTING", CPfkMacroCfgDlg::MODE_UNIQUE, "Macro \"EXISTING\" already exists.  Please enter a unique name."},
        {"", CPfkMacroCfgDlg::MODE_UNIQUE, "The NAME field cannot be blank.  Please enter a unique name."},
        {"existing", CPfkMacroCfgDlg::MODE_UNIQUE, nullptr},
        {"EXISTING", CPfkMacroCfgDlg::MODE_FIXED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.mode));
        auto dialog = Open(Macro(c.name, HOST_TYPE_NONE), c.mode);
        EXPECT_EQ(dialog->NameEdit()->isEnabled(), c.mode == CPfkMacroCfgDlg::MODE_UNIQUE);
        EXPECT_EQ(dialog->NameEdit()->maxLength(), 24);
        EXPECT_EQ(dialog->DescriptionEdit()->maxLength(), 128);
        BoxAnswerer boxes;
        EXPECT_EQ(dialog->OnOK(), c.box == nullptr);
        EXPECT_EQ(boxes.m_texts, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        if (c.box) {
            EXPECT_EQ(dialog->focusWidget(), dialog->NameEdit());
        }
    }
}

class MacroPageTest : public MacroDialogTest {
protected:
    void SetUp() override
    {
        MacroDialogTest::SetUp();
        // Drops EXISTING from the base fixture, so the rows and stored names are exactly the three
        // sets added next.
        m_pHosts->RemoveAllMacros();
        m_pHosts->AddMacro(Macro("FIRST", HOST_TYPE_NONE, "one"));
        m_pHosts->AddMacro(Macro("SECOND", HOST_TYPE_TANDEM_6530, "two"));
        m_pHosts->AddMacro(Macro("THIRD", HOST_TYPE_HP_2392, "three"));
        m_pPage = std::make_unique<CKbMacroPropertyPage>();
        // The sets are added before this call and UpdateList is not called afterwards, so the rows
        // the tests see come from the page's own initialisation.
        m_pPage->EnsureInit();
    }

    std::vector<std::string> Shown() const
    {
        std::vector<std::string> rows;
        for (int i = 0; i < m_pPage->List()->topLevelItemCount(); ++i) {
            const QTreeWidgetItem* item = m_pPage->List()->topLevelItem(i);
            // Joins the three columns with bars; an empty middle column appears as two bars in a
            // row, as in "THIRD||three".
            rows.push_back(item->text(0).toStdString() + "|" + item->text(1).toStdString() + "|" +
                           item->text(2).toStdString());
        }
        return rows;
    }
    // Names in configuration order, the reverse of what Shown returns: the last one stored is the
    // top row.
    std::vector<std::string> Stored() const
    {
        std::vector<std::string> names;
        for (const auto& macro : m_pHosts->m_arrMacros)
            names.push_back(macro->m_strName);
        return names;
    }
    // Picks a menu command for the row of that name. A name without a row, such as the empty one,
    // gives -1, the menu for a click beside the rows. QAction::trigger does nothing on a disabled
    // action, so with -1 Add is the command that can run. The call returns after the command's
    // dialogs have closed.
    void Run(const std::string& name, int id)
    {
        int row = -1;
        for (int i = 0; i < m_pPage->List()->topLevelItemCount(); ++i)
            if (m_pPage->List()->topLevelItem(i)->text(0).toStdString() == name)
                row = i;
        QMenu* menu = m_pPage->PrepareActionMenu(row);
        for (QAction* action : menu->actions())
            if (action->objectName() == QString::number(id))
                action->trigger();
    }

    // Declared in the derived fixture, so it is destroyed before the host list the page works on.
    std::unique_ptr<CKbMacroPropertyPage> m_pPage;
};

using MacroStep = ModalDriver<CPfkMacroCfgDlg>::Step;

TEST_F(MacroPageTest, RowsInReverseOrderAndTheMenuByRowHit)
{
    EXPECT_EQ(Shown(), (std::vector<std::string>{"THIRD||three", "SECOND||two", "FIRST||one"}));
    for (int row : {-1, 1}) {
        SCOPED_TRACE(row);
        QMenu* menu = m_pPage->PrepareActionMenu(row);
        std::vector<std::string> entries;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator())
                continue;
            entries.push_back(action->text().toStdString());
            EXPECT_EQ(action->isEnabled(), row >= 0 || action->text() == "Add...");
        }
        EXPECT_EQ(entries, (std::vector<std::string>{"Add...", "Duplicate...", "Remove", "Properties..."}));
    }
}

// The right button on a row, below the list's header, opens that row's set.
TEST_F(MacroPageTest, RightClickOpensTheRowClicked)
{
    m_pPage->resize(500, 300);
    ListMenuDriver menus(m_pPage->List());
    for (int row = 0; row < m_pPage->List()->topLevelItemCount(); ++row) {
        const QString name = m_pPage->List()->topLevelItem(row)->text(0);
        SCOPED_TRACE(name.toStdString());
        QString opened;
        ModalDriver<CPfkMacroCfgDlg> driver({[&opened](CPfkMacroCfgDlg& d) {
            opened = d.NameEdit()->text();
            // Cancelling leaves the configuration and the row order alone, so the next pass of the
            // loop still finds the rows where it expects them.
            d.reject();
        }});
        EXPECT_TRUE(menus.RightClick(row, CKbMacroPropertyPage::ID_PM_EDIT).chosen);
        EXPECT_EQ(opened.toStdString(), name.toStdString());
    }
}

TEST_F(MacroPageTest, AddPropertiesDuplicateAndRemove)
{
    {
        ModalDriver<CPfkMacroCfgDlg> driver({[](CPfkMacroCfgDlg& d) {
            d.NameEdit()->setText("NEWEST");
            d.KeyEdit(1)->setText("HELLO~[CR]");
            d.OnOK();
        }});
        Run("", CKbMacroPropertyPage::ID_PM_ADD);
    }
    EXPECT_EQ(Stored(), (std::vector<std::string>{"FIRST", "SECOND", "THIRD", "NEWEST"}));
    EXPECT_EQ(m_pHosts->m_arrMacros[3]->m_arrMacros[0], "HELLO~[CR]");
    EXPECT_EQ(Shown().front(), "NEWEST||");
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bSystemChanged);

    // Properties moves the set to the end of the list, the top of the rows.
    {
        ModalDriver<CPfkMacroCfgDlg> driver({[](CPfkMacroCfgDlg& d) {
            EXPECT_FALSE(d.NameEdit()->isEnabled());
            d.DescriptionEdit()->setText("first again");
            d.OnOK();
        }});
        // FIRST was at index 0 and ends up last, with the other three moving up one place; rows
        // run in reverse, so it becomes the top row.
        Run("FIRST", CKbMacroPropertyPage::ID_PM_EDIT);
    }
    EXPECT_EQ(Stored(), (std::vector<std::string>{"SECOND", "THIRD", "NEWEST", "FIRST"}));
    EXPECT_EQ(Shown().front(), "FIRST||first again");

    // Duplicate with the unchanged name is refused; a new name adds a copy.
    {
        BoxAnswerer boxes;
        // Two steps for one command: the first OnOK is refused and leaves the dialog open, and the
        // second step then renames the set and saves it.
        ModalDriver<CPfkMacroCfgDlg> driver({[](CPfkMacroCfgDlg& d) { d.OnOK(); },
                                             [](CPfkMacroCfgDlg& d) {
                                                 d.NameEdit()->setText("SECOND2");
                                                 d.OnOK();
                                             }});
        Run("SECOND", CKbMacroPropertyPage::ID_PM_COPY);
        EXPECT_EQ(boxes.m_texts,
                  std::vector<std::string>{"Macro \"SECOND\" already exists.  Please enter a unique name."});
    }
    EXPECT_EQ(Stored(), (std::vector<std::string>{"SECOND", "THIRD", "NEWEST", "FIRST", "SECOND2"}));
    // Index 4 is the new copy; its type shows that Duplicate carried over more than the name.
    EXPECT_EQ(m_pHosts->m_arrMacros[4]->m_eSessionType, static_cast<uint32_t>(HOST_TYPE_TANDEM_6530));

    // Remove asks; No keeps the set.
    s_nConfigChanged = 0;
    {
        BoxAnswerer boxes({QMessageBox::No});
        Run("THIRD", CKbMacroPropertyPage::ID_PM_DELETE);
        EXPECT_EQ(boxes.m_texts,
                  std::vector<std::string>{"Are you sure you want to delete macro THIRD from the configuration?"});
    }
    EXPECT_EQ(m_pHosts->TotalMacros(), 5);
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        BoxAnswerer boxes({QMessageBox::Yes});
        Run("THIRD", CKbMacroPropertyPage::ID_PM_DELETE);
    }
    EXPECT_EQ(Stored(), (std::vector<std::string>{"SECOND", "NEWEST", "FIRST", "SECOND2"}));
    EXPECT_NE(s_nConfigChanged, 0);
}

} // namespace
