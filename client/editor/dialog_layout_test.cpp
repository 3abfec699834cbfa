// The editor's dialogs laid out as an operator sees them: every combo box
// shows its longest entry whole, measured with the box's own font and style
// once the dialog is shown and laid out (the boxes are filled when a dialog
// opens, after the dialog has taken its size: "VT Protocc", "Telnet Cc");
// the User Group Properties dialog keeps its tab bar in place above each
// tab's controls, and no two controls of a tab share an Alt letter.
#include "basui/ui/combo_test_support.h"
#include "client/client_config.h"
#include "client/editor/adapter_dlgs.h"
#include "client/editor/client_sheet_pages.h"
#include "client/editor/config_test_support.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/group_dlg.h"
#include "client/editor/log_dialog.h"
#include "client/editor/macro_page.h"
#include "client/editor/protocol_3270_dlgs.h"
#include "client/editor/protocol_dlgs.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/session_attr_dlg.h"
#include "client/editor/user_dlgs.h"
#include "client/ui/log_level_dlg.h"
#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/protocol_cfg.h"
#include "config/sys_cfg.h"
#include "config/user_cfg.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A VT session over telnet, as the starter configuration's UNIXA.
CHostCfg VtHost()
{
    CHostCfg host;
    host.m_strName = "UNIXA";
    auto protocol = std::make_unique<CProtocolVtCfg>();
    protocol->m_eSessionType = HOST_TYPE_VT220;
    auto telnet = std::make_unique<CHostCommTelnetClientCfg>();
    telnet->m_eType = HOST_COMM_TELNET_CLIENT;
    protocol->m_pCommCfg = std::move(telnet);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// The Alt letters that more than one shown control of the window answers
// to: a button's or a label's "&" letter.
std::vector<std::string> SharedLetters(const QWidget* window)
{
    std::map<QChar, std::vector<std::string>> owners;
    auto note = [&owners](const QString& text) {
        for (int i = text.indexOf('&'); i >= 0 && i + 1 < text.size(); i = text.indexOf('&', i + 2)) {
            if (text.at(i + 1) != '&') {
                owners[text.at(i + 1).toLower()].push_back(text.toStdString());
                return;
            }
        }
    };
    for (const QAbstractButton* button : window->findChildren<QAbstractButton*>())
        if (button->isVisible())
            note(button->text());
    for (const QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisible())
            note(label->text());
    std::vector<std::string> shared;
    for (const auto& [letter, texts] : owners)
        if (texts.size() > 1)
            for (const std::string& text : texts)
                shared.push_back(text);
    return shared;
}

template <class D>
std::function<std::unique_ptr<QWidget>()> Plain()
{
    return [] { return std::make_unique<D>(); };
}

} // namespace

TEST(ComboBoxesTest, EveryDialogShowsItsLongestEntriesWhole)
{
    TestApp();
    CSysCfg sys;
    CUserCfg users;
    ASSERT_EQ(CSysCfg::GetRegistered(), &sys);
    CClassCfg cls;
    cls.m_strName = "Production Consoles East";
    CConfiguredClasses::GetRegistered()->AddClass(cls);
    CGroupInfo group;
    group.m_strName = "Night Shift Operators";
    users.AddGroup(group);
    CKvnClientConfig client;
    CHostCfg host = VtHost();

    struct Case {
        const char* dialog;
        std::function<std::unique_ptr<QWidget>()> make;
    };
    const Case cases[] = {
        {"Session Properties", [&host] { return std::make_unique<CSessionAttrDlg>(host, false); }},
        {"VT Protocol Properties",
         [&host] {
             auto dialog = std::make_unique<CVtProtocolCfgDlg>();
             dialog->SetProtocol(*host.GetProtocolCfg());
             return dialog;
         }},
        {"Generic Protocol Properties", Plain<CGenericProtocolCfgDlg>()},
        {"3270 Emulation Properties", Plain<CSesn3270CfgDlg>()},
        {"VTAM Terminal Emulation Properties", Plain<CVtamTerminalCfgDlg>()},
        {"TN3270E Emulation Properties", Plain<CSesnTN3270CfgDlg>()},
        {"Attachmate ISA", Plain<CAttachmateIsaCfgDlg>()},
        {"QEL 3270 Adapter", Plain<CQel3270AdapterCfgDlg>()},
        {"IRMA 3T", Plain<CIrma3tCfgDlg>()},
        {"Attachmate PCI", Plain<CAttachmatePciCfgDlg>()},
        {"Serial Line", Plain<CSerialDirectCfgDlg>()},
        {"Log Properties", Plain<CLogDialog>()},
        {"User Properties", Plain<CUserDlg>()},
        {"Function Key Macro Definitions", Plain<CPfkMacroCfgDlg>()},
        {"Server Log Level", Plain<CLogLevelDlg>()},
        {"Client General page",
         [&client] {
             auto page = std::make_unique<CCliGeneralPropertyPage>(client);
             page->EnsureInit();
             return page;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        std::unique_ptr<QWidget> dialog = c.make();
        kvn_test::ShowLaidOut(dialog.get());
        int boxes = 0;
        for (const QComboBox* box : dialog->findChildren<QComboBox*>())
            boxes += box->isVisible() && box->count() > 0 ? 1 : 0;
        EXPECT_GT(boxes, 0) << "a dialog with filled boxes";
        EXPECT_EQ(kvn_test::CutComboEntries(dialog.get()), std::vector<std::string>{});
        dialog->hide();
    }
}

// The tab bar stays right below the description and right above the chosen
// tab's controls, whichever tab is clicked, and the dialog keeps its size;
// the shown controls of each tab answer to Alt letters of their own.
TEST(GroupDialogTest, TabBarStaysInPlaceAndEachTabHasItsOwnLetters)
{
    TestApp();
    CSysCfg sys;
    CUserCfg users;
    CUserInfo user;
    user.m_strUserId = "free";
    users.AddUser(user);
    CGroupDlg dialog;
    kvn_test::ShowLaidOut(&dialog);
    QTabBar* tabs = dialog.TabBar();
    const QRect bar = tabs->geometry();
    const QSize size = dialog.size();
    const int description = dialog.DescriptionEdit()->geometry().bottom();
    // Nearer than a row of controls: no band between them.
    const int near = dialog.DescriptionEdit()->height();
    EXPECT_LE(bar.top() - description, near) << "a band above the tab bar";
    for (int tab : {2, 1, 0}) {
        SCOPED_TRACE(tab);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(tab).center());
        QApplication::processEvents();
        ASSERT_EQ(tabs->currentIndex(), tab);
        EXPECT_EQ(tabs->geometry(), bar) << "the tab bar moved";
        EXPECT_EQ(dialog.size(), size);
        int first = INT_MAX;
        for (const QWidget* control : dialog.findChildren<QWidget*>()) {
            if (!control->isVisible() || control == tabs || control->isWindow() ||
                !(qobject_cast<const QAbstractButton*>(control) || qobject_cast<const QListWidget*>(control) ||
                  qobject_cast<const QLabel*>(control)))
                continue;
            const int top = control->mapTo(&dialog, QPoint(0, 0)).y();
            if (top > bar.bottom())
                first = std::min(first, top);
        }
        EXPECT_LE(first - bar.bottom(), near) << "a band below the tab bar";
        EXPECT_EQ(SharedLetters(&dialog), std::vector<std::string>{});
    }
}
