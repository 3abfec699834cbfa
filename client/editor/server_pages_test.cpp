// The server sheet's Peers and Notification pages on the offscreen
// platform, over a configuration the test builds; every dialog and box is
// answered by the test.
#include "client/editor/config_test_support.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/notification_page.h"
#include "client/editor/peers_page.h"
#include "client/editor/script_ports_dlg.h"
#include "client/editor/serial_dlgs.h"
#include "config/peer_cfg.h"
#include "config/startup_cfg.h"
#include "config/usage_tables.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// Runs the peers page, the notification page and the script ports dialog against a CSysCfg that
// the fixture builds anew for each test. The fixtures take the part under test from GetRegistered
// once that CSysCfg exists, and the tests compare what the widgets show with what the
// configuration holds. Modal dialogs are answered by ModalDriver steps and message boxes by
// BoxAnswerer; both must be constructed before the call that opens them, because that call does
// not return until it is answered. The change marker, the change flags and the COM port register
// are shared by the whole process, so the fixtures that use them reset them.
CPeerCfg Peer(const std::string& host, const std::string& description)
{
    CPeerCfg peer;
    peer.m_strHost = host;
    peer.m_strDescription = description;
    return peer;
}

// Reads one column from top to bottom in display order, so a comparison with the result checks the
// sorting as well as the content.
std::vector<std::string> Shown(const QTreeWidget* list, int column)
{
    std::vector<std::string> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.push_back(list->topLevelItem(i)->text(column).toStdString());
    return rows;
}

// Holds three peers stored in an order that differs from the sorted one, so a test can tell the
// page's order from the configuration's.
class PeersPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_pSys = std::make_unique<CSysCfg>();
        m_pPeers = CConfiguredPeers::GetRegistered();
        // An ASSERT here ends the set-up at once; the lines below would otherwise go through a
        // null pointer.
        ASSERT_NE(m_pPeers, nullptr);
        m_pPeers->AddPeer(Peer("zeta.example", "the far one"));
        m_pPeers->AddPeer(Peer("10.0.0.9", "billing"));
        m_pPeers->AddPeer(Peer("Alpha.example", "accounts"));
        m_pPage = std::make_unique<CPeersPropertyPage>();
        // No name server in tests: the stored host names resolve here.
        m_pPage->SetResolver([](const std::string& host, std::string& address) {
            static const std::map<std::string, std::string> names = {{"ZETA.EXAMPLE", "10.1.1.1"},
                                                                     {"ALPHA.EXAMPLE", "10.2.2.2"}};
            // The key is upper-cased, so "zeta.example" and "ZETA.EXAMPLE" both give 10.1.1.1.
            // Other hosts, such as beta.example, return false and leave address untouched.
            std::string upper = host;
            for (char& c : upper)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            const auto found = names.find(upper);
            if (found == names.end())
                return false;
            address = found->second;
            return true;
        });
        // Comes last, so that the page is initialised with the peers stored and the resolver in
        // place.
        m_pPage->EnsureInit();
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // Copies the hosts out in the configuration's own order, which is how tests see whether an
    // entry was appended or moved.
    std::vector<std::string> Stored() const
    {
        std::vector<std::string> hosts;
        for (int i = 0; i < m_pPeers->TotalPeers(); ++i) {
            CPeerCfg peer;
            m_pPeers->GetPeer(i, peer);
            hosts.push_back(peer.m_strHost);
        }
        return hosts;
    }
    int RowOf(const std::string& address) const
    {
        // An address that is not listed gives the row count, not -1: with three rows the result is
        // 3. Callers pass addresses they know to be shown.
        const std::vector<std::string> rows = Shown(m_pPage->List(), 0);
        return static_cast<int>(std::find(rows.begin(), rows.end(), address) - rows.begin());
    }

    // The order of these members matters: they are destroyed in reverse, so the page goes before
    // the configuration it works on. m_pPeers is a borrowed pointer and is not freed here.
    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredPeers* m_pPeers = nullptr;
    std::unique_ptr<CPeersPropertyPage> m_pPage;
};

using PeerStep = ModalDriver<CPeerDialog>::Step;

// Builds a step that fills in the dialog and presses OK. The texts are captured by value because
// the step runs later, when the arguments may be gone. A disabled address field is left alone, as
// a user could not type there either.
PeerStep Enter(const std::string& address, const std::string& description = {})
{
    return [=](CPeerDialog& dialog) {
        if (dialog.AddressEdit()->isEnabled())
            dialog.AddressEdit()->setText(QString::fromStdString(address));
        dialog.DescriptionEdit()->setText(QString::fromStdString(description));
        dialog.OnOK();
    };
}

// Closes a dialog that is still open after a refused OK; without such a step the modal call would
// have nothing to end it.
PeerStep Cancel()
{
    return [](CPeerDialog& dialog) { dialog.reject(); };
}

TEST_F(PeersPageTest, ListIsSortedByAddressIgnoringCaseAndByDescriptionOnItsHeader)
{
    EXPECT_EQ(Shown(m_pPage->List(), 0), (std::vector<std::string>{"10.0.0.9", "Alpha.example", "zeta.example"}));
    m_pPage->SortByColumn(1);
    EXPECT_EQ(Shown(m_pPage->List(), 1), (std::vector<std::string>{"accounts", "billing", "the far one"}));
    // Refilling the list drops the description order and goes back to the address order.
    m_pPage->UpdatePeerList();
    EXPECT_EQ(Shown(m_pPage->List(), 0), (std::vector<std::string>{"10.0.0.9", "Alpha.example", "zeta.example"}));
    // Sorting is the page's own: the configuration keeps its order.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"zeta.example", "10.0.0.9", "Alpha.example"}));
}

TEST_F(PeersPageTest, AddRefusesKnownBlankOrResolvedAddressesAndTakesANewOne)
{
    struct Case {
        std::string address;
        std::string message;
    };
    // The three ways to be refused: a stored name in other letter case, an address that
    // zeta.example resolves to through the fixture's resolver, and no address.
    const Case refused[] = {
        {"ALPHA.EXAMPLE", "Peer \"ALPHA.EXAMPLE\" already exists.  Please enter a unique peer address."},
        {"10.1.1.1", "Peer \"10.1.1.1\" already exists.  Please enter a unique peer address."},
        {"", "The IP Address field cannot be blank.  Please enter a unique peer address."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.address);
        s_nConfigChanged = 0;
        BoxAnswerer boxes({QMessageBox::Ok});
        // The first step's OK is refused and the second step cancels. No step left over shows that
        // the dialog stayed open after the message.
        ModalDriver<CPeerDialog> driver({Enter(c.address), Cancel()});
        m_pPage->OnPeerAdd();
        ASSERT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_EQ(boxes.m_texts[0], c.message);
        EXPECT_EQ(boxes.m_icons[0], QMessageBox::Warning);
        EXPECT_EQ(driver.Left(), 0u);
        EXPECT_EQ(m_pPeers->TotalPeers(), 3);
        EXPECT_EQ(s_nConfigChanged, 0);
    }

    // No answers are supplied because a new address must not bring up a box.
    BoxAnswerer boxes;
    ModalDriver<CPeerDialog> driver({Enter("beta.example", "new one")});
    m_pPage->OnPeerAdd();
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bSystemChanged);
    EXPECT_FALSE(ServerConfigChangedFlags().m_bUsersChanged);
    // The new peer is last in the configuration, while the list below shows it between
    // Alpha.example and zeta.example.
    EXPECT_EQ(Stored().back(), "beta.example");
    EXPECT_EQ(Shown(m_pPage->List(), 0),
              (std::vector<std::string>{"10.0.0.9", "Alpha.example", "beta.example", "zeta.example"}));
}

TEST_F(PeersPageTest, PropertiesKeepTheAddressAndMoveTheEntryToTheEnd)
{
    // Besides setting the menu up, this call picks the row that the following OnPeerEdit works on.
    m_pPage->PeerContextMenu(RowOf("10.0.0.9"));
    // Starts as true so that the check below fails if the step never runs.
    bool addressEnabled = true;
    ModalDriver<CPeerDialog> driver({[&](CPeerDialog& dialog) {
        addressEnabled = dialog.AddressEdit()->isEnabled();
        EXPECT_EQ(dialog.AddressEdit()->text().toStdString(), "10.0.0.9");
        dialog.DescriptionEdit()->setText("payroll");
        dialog.OnOK(); // a fixed address is not checked again
    }});
    BoxAnswerer boxes;
    m_pPage->OnPeerEdit();
    EXPECT_FALSE(addressEnabled);
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_EQ(Stored(), (std::vector<std::string>{"zeta.example", "Alpha.example", "10.0.0.9"}));
    EXPECT_EQ(Shown(m_pPage->List(), 0), (std::vector<std::string>{"10.0.0.9", "Alpha.example", "zeta.example"}));
    EXPECT_EQ(Shown(m_pPage->List(), 1)[0], "payroll");
    EXPECT_NE(s_nConfigChanged, 0);
}

TEST_F(PeersPageTest, DuplicateNeedsANewAddressAndRemoveAsksFirst)
{
    m_pPage->PeerContextMenu(RowOf("zeta.example"));
    {
        BoxAnswerer boxes({QMessageBox::Ok});
        // The copy opens with the source's address. OK without a change is refused as a duplicate,
        // and the second step then gives the still open dialog a new address.
        ModalDriver<CPeerDialog> driver(
            {[](CPeerDialog& dialog) { dialog.OnOK(); }, Enter("zeta2.example", "the far one")});
        m_pPage->OnPeerCopy();
        ASSERT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_EQ(boxes.m_texts[0], "Peer \"zeta.example\" already exists.  Please enter a unique peer address.");
    }
    EXPECT_EQ(Stored().back(), "zeta2.example");

    s_nConfigChanged = 0;
    m_pPage->PeerContextMenu(RowOf("Alpha.example"));
    {
        BoxAnswerer boxes({QMessageBox::No});
        m_pPage->OnPeerDelete();
        ASSERT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_EQ(boxes.m_texts[0], "Are you sure you want to delete peer Alpha.example from the configuration?");
    }
    // Three peers from the set-up plus the copy make four; answering No removes none of them and
    // leaves the marker at zero.
    EXPECT_EQ(m_pPeers->TotalPeers(), 4);
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        BoxAnswerer boxes({QMessageBox::Yes});
        // No new menu call is needed: the row chosen before the refused deletion is still the
        // current one.
        m_pPage->OnPeerDelete();
    }
    EXPECT_EQ(Stored(), (std::vector<std::string>{"zeta.example", "10.0.0.9", "zeta2.example"}));
    EXPECT_NE(s_nConfigChanged, 0);
}

TEST_F(PeersPageTest, MenuWithoutARowOffersOnlyAdd)
{
    // A row of -1 stands for a click beside the entries, so the actions that need a peer are
    // disabled. Row 0 enables them again.
    m_pPage->PeerContextMenu(-1);
    EXPECT_TRUE(m_pPage->AddAction()->isEnabled());
    EXPECT_FALSE(m_pPage->EditAction()->isEnabled());
    EXPECT_FALSE(m_pPage->CopyAction()->isEnabled());
    EXPECT_FALSE(m_pPage->DeleteAction()->isEnabled());
    m_pPage->PeerContextMenu(0);
    EXPECT_TRUE(m_pPage->EditAction()->isEnabled());
    EXPECT_TRUE(m_pPage->DeleteAction()->isEnabled());
}

TEST_F(PeersPageTest, PortOutsideItsRangeIsShownAsStoredAndCannotBeSaved)
{
    // A stored port outside the range: shown as stored, nothing changed by opening.
    m_pPeers->m_nPort = 80;
    CPeersPropertyPage fresh;
    fresh.EnsureInit();
    EXPECT_EQ(fresh.PortEdit()->text().toStdString(), "80");
    EXPECT_EQ(m_pPeers->m_nPort, 80u);

    // 1024 lies just below the range, as 1025 is accepted further down; 32768 is refused as too
    // high and "x" is not a number.
    for (const char* port : {"1024", "32768", "x"}) {
        SCOPED_TRACE(port);
        BoxAnswerer boxes({QMessageBox::Ok});
        m_pPage->PortEdit()->setText(port);
        // The box is ticked together with the bad port, so the enabled flag staying false shows
        // that a refused page stores neither value.
        m_pPage->AllowCheck()->setChecked(true);
        EXPECT_FALSE(m_pPage->OnKillActive());
        EXPECT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_FALSE(m_pPeers->m_bEnabled);
    }
    // The box is still ticked from the loop, so this one accepted exchange writes both the port
    // and the flag.
    m_pPage->PortEdit()->setText("1025");
    EXPECT_TRUE(m_pPage->OnKillActive());
    EXPECT_EQ(m_pPeers->m_nPort, 1025u);
    EXPECT_TRUE(m_pPeers->m_bEnabled);
    // The port and flag set no change marker.
    EXPECT_EQ(s_nConfigChanged, 0);
}

// Uses the real name lookup instead of a test resolver, so the machine must map localhost to
// 127.0.0.1.
TEST(PeerNameLookupTest, LocalNameResolvesWithinTheLimit)
{
    std::string address;
    ASSERT_TRUE(ResolvePeerNameWithLimit("localhost", address));
    EXPECT_EQ(address, "127.0.0.1");
}

// Gives each test a new configuration, whose beeper settings are the defaults that the tests
// expect to see.
class NotificationPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_pSys = std::make_unique<CSysCfg>();
        m_pSubsystems = CConfiguredSubsystems::GetRegistered();
        ASSERT_NE(m_pSubsystems, nullptr);
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // Fetches the beeper settings again on each call, so a test sees what has reached the
    // configuration by then and not the page's working copy.
    CNotfBeeperCfg Stored() const
    {
        CNotfBeeperCfg beeper;
        m_pSubsystems->GetNotfBeeperCfg(beeper);
        return beeper;
    }

    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredSubsystems* m_pSubsystems = nullptr;
};

TEST_F(NotificationPageTest, NewConfigurationShowsTheDefaultsAndOkWritesTheFields)
{
    CNotificationPropertyPage page;
    page.EnsureInit();
    EXPECT_FALSE(page.AutoStartCheck()->isChecked());
    EXPECT_EQ(page.MonitorScriptEdit()->text().toStdString(), "BEEP.REX");
    EXPECT_EQ(page.PagingScriptEdit()->text().toStdString(), "BEEPCALL.REX");
    EXPECT_EQ(page.TriggerEdit()->text().toStdString(), "!HKBEEP");

    page.AutoStartCheck()->setChecked(true);
    page.MonitorScriptEdit()->setText("WATCH.REX");
    // An empty script name is a valid value: it is stored as empty and not replaced by
    // BEEPCALL.REX.
    page.PagingScriptEdit()->setText("");
    page.TriggerEdit()->setText("!PAGE");
    EXPECT_EQ(Stored().m_strMonitorScript, "BEEP.REX"); // not before OK
    ASSERT_TRUE(page.OnKillActive());
    page.OnOK();
    const CNotfBeeperCfg stored = Stored();
    EXPECT_TRUE(stored.m_bAutoStart);
    EXPECT_EQ(stored.m_strMonitorScript, "WATCH.REX");
    EXPECT_EQ(stored.m_strPagingScript, "");
    EXPECT_EQ(stored.m_strTriggerText, "!PAGE");
    // These fields leave the change marker at zero, unlike the line settings dialog in the next
    // test.
    EXPECT_EQ(s_nConfigChanged, 0);
}

TEST_F(NotificationPageTest, LineSettingsOfferNoPortAndReachTheConfigurationOnlyThroughOk)
{
    CNotificationPropertyPage page;
    page.EnsureInit();
    bool portOffered = true;
    ModalDriver<CSerialDirectCfgDlg> driver({[&](CSerialDirectCfgDlg& dialog) {
        // Visibility has to be read inside the step: once the dialog has closed, its child widgets
        // count as hidden and the check would prove nothing.
        portOffered = dialog.PortList()->isVisible();
        EXPECT_EQ(dialog.BaudList()->currentText().toStdString(), "2400");
        dialog.BaudList()->setCurrentText("9600");
        dialog.OnOK();
    }});
    page.OnCommProperties();
    EXPECT_FALSE(portOffered);
    EXPECT_NE(s_nConfigChanged, 0);
    ASSERT_NE(page.WorkingCopy(), nullptr);
    // The accepted dialog changes the page's working copy from 2400 to 9600 baud. The port stays
    // 0, since none was offered.
    EXPECT_EQ(page.WorkingCopy()->m_pSerialCfg->m_nBaudRate, 9600u);
    EXPECT_EQ(page.WorkingCopy()->m_pSerialCfg->m_nComPort, 0u);
    // The sheet's Cancel never calls the page's OK: the stored line stays.
    EXPECT_EQ(Stored().m_pSerialCfg->m_nBaudRate, 2400u);

    page.OnOK();
    EXPECT_EQ(Stored().m_pSerialCfg->m_nBaudRate, 9600u);
    EXPECT_EQ(Stored().m_pSerialCfg->m_nComPort, 0u);
}

// Starts with ports 1 to 32 free and no script ports listed.
class ScriptPortsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        m_pSys = std::make_unique<CSysCfg>();
        m_pScripts = CConfiguredScripts::GetRegistered();
        ASSERT_NE(m_pScripts, nullptr);
        // The register outlives a CSysCfg, so a port left marked by an earlier test would
        // otherwise be missing from the rows.
        for (uint32_t port = 1; port <= 32; ++port)
            ::CommPortUnregisterUsage(port);
        m_pScripts->m_arrComPorts.clear();
    }
    // The rows shown: port text and whether its box is set.
    static std::vector<std::pair<std::string, bool>> Rows(const CScriptPortsCfgDlg& dialog)
    {
        std::vector<std::pair<std::string, bool>> rows;
        for (int i = 0; i < dialog.List()->count(); ++i)
            rows.emplace_back(dialog.List()->item(i)->text().toStdString(),
                              dialog.List()->item(i)->checkState() == Qt::Checked);
        return rows;
    }
    static void SetBox(CScriptPortsCfgDlg& dialog, const std::string& text, bool set)
    {
        // The match is exact so that "COM 3" does not also find "COM 30". A failed ASSERT leaves
        // this helper but not the calling test.
        const auto found = dialog.List()->findItems(QString::fromStdString(text), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1);
        found[0]->setCheckState(set ? Qt::Checked : Qt::Unchecked);
    }

    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredScripts* m_pScripts = nullptr;
};

TEST_F(ScriptPortsTest, AllFreeGivesThirtyTwoClearRowsAndOkLeavesTheListEmpty)
{
    CScriptPortsCfgDlg dialog;
    dialog.OnInitDialog();
    const auto rows = Rows(dialog);
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows.front(), std::make_pair(std::string("COM 1"), false));
    EXPECT_EQ(rows.back(), std::make_pair(std::string("COM 32"), false));
    dialog.OnOK();
    EXPECT_TRUE(m_pScripts->m_arrComPorts.empty());
    // With no box set, OK must not mark a single port as used.
    for (uint32_t port = 1; port <= 32; ++port)
        EXPECT_EQ(::CommPortCheckUsage(port), 0u);
}

TEST_F(ScriptPortsTest, OtherHoldersAreHiddenAndScriptPortsShownSetAndReleasedWhileOpen)
{
    ::CommPortRegisterUsage(3, 2); // a serial session's line
    ::CommPortRegisterUsage(7, 2); // a script port
    // Ports 3 and 7 carry the same usage value, so this list is what tells a script port from
    // another holder's.
    m_pScripts->m_arrComPorts = {7};
    CScriptPortsCfgDlg dialog;
    dialog.OnInitDialog();
    const auto rows = Rows(dialog);
    // Of 32 ports one is held elsewhere, which leaves 31 rows.
    EXPECT_EQ(rows.size(), 31u);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(std::string("COM 3"), false)), 0);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::make_pair(std::string("COM 7"), true)), 1);
    // Opening the dialog frees port 7 and takes it off the list; OK puts both back from the ticked
    // box. Port 3 stays registered throughout.
    EXPECT_EQ(::CommPortCheckUsage(7), 0u);
    EXPECT_TRUE(m_pScripts->m_arrComPorts.empty());
    dialog.OnOK();
    EXPECT_EQ(::CommPortCheckUsage(7), 2u);
    EXPECT_EQ(::CommPortCheckUsage(3), 2u);
    EXPECT_EQ(m_pScripts->m_arrComPorts, std::vector<uint32_t>{7});
}

TEST_F(ScriptPortsTest, SettingAPortRegistersItAndListsItOnceEvenWhenListedBefore)
{
    // Listed but free in the register: shown clear, kept in the list.
    m_pScripts->m_arrComPorts = {5};
    CScriptPortsCfgDlg dialog;
    dialog.OnInitDialog();
    SetBox(dialog, "COM 5", true);
    dialog.OnOK();
    EXPECT_EQ(::CommPortCheckUsage(5), 2u);
    // The port was listed before the box was set, so adding it without a check would give {5, 5}.
    EXPECT_EQ(m_pScripts->m_arrComPorts, std::vector<uint32_t>{5});
}

TEST_F(ScriptPortsTest, ClearedScriptPortComesBackOnCancelAndIsFreedByOk)
{
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        ::CommPortRegisterUsage(4, 2);
        ::CommPortRegisterUsage(9, 2);
        // Both rounds begin from the same state, because the first one may leave the list in
        // another order.
        m_pScripts->m_arrComPorts = {9, 4};
        CScriptPortsCfgDlg dialog;
        dialog.OnInitDialog();
        SetBox(dialog, "COM 9", false);
        ok ? dialog.OnOK() : dialog.OnCancel();
        // Clearing the box has no lasting effect until OK: Cancel registers port 9 again, while OK
        // leaves it free. Port 4 is kept either way.
        EXPECT_EQ(::CommPortCheckUsage(9), ok ? 0u : 2u);
        EXPECT_EQ(::CommPortCheckUsage(4), 2u);
        std::vector<uint32_t> listed = m_pScripts->m_arrComPorts;
        // Sorted before the comparison because the order in which ports return to the list does
        // not matter here.
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, ok ? std::vector<uint32_t>{4} : (std::vector<uint32_t>{4, 9}));
    }
}

} // namespace
