// The Host Sessions page on the offscreen platform, over a registered server
// configuration the test builds: the list, Add and Properties through a
// dialog the test stands in for, Remove, the in-place rename through the
// list's own editor, and the usage registers rebuilt from a loaded
// configuration.
#include "client/editor/config_test_support.h"
#include "client/editor/config_texts.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/session_page.h"
#include "client/editor/usage_registers.h"
#include "config/class_cfg.h"
#include "config/client_cfg.h"
#include "config/host_cfg.h"
#include "config/keyboard_maps.h"
#include "config/startup_cfg.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"

#include <QAction>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Drives the page through its menu commands against a real configuration object and checks four
// things after each step: the stored host order, the shown rows, the port registers and the change
// marks. The fixture stores three sessions and a class that refers to one of them, then opens the
// page on them. Dialogs are lambdas, message boxes are met by BoxAnswerer, and in-place renames go
// through the actual line edit with key events. The last test leaves the page out and checks
// RebuildUsageRegisters on lists filled directly.
constexpr const char* kBlankName = "The name field cannot be blank.  Please enter a unique session name.";

// Builds a session that holds a COM port. The session type and connection type are set by hand
// because the page's Type and Connection columns are read from these two fields.
CHostCfg SerialHost(const std::string& name, uint32_t comPort, bool enabled = true)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolBaseCfg>();
    host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_TANDEM_6530;
    auto comm = std::make_unique<CHostCommSerialDirectCfg>();
    comm->m_eType = HOST_COMM_SERIAL_DIRECT;
    comm->m_nComPort = comPort;
    host.m_pProtocolCfg->m_pCommCfg = std::move(comm);
    return host;
}

// Builds a session that holds an IP port, the counterpart of SerialHost for the IP-port register.
CHostCfg CollectorHost(const std::string& name, uint32_t port, bool enabled = true)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolMsgColCfg>();
    host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
    auto comm = std::make_unique<CHostCommTcpServerCfg>();
    comm->m_eType = HOST_COMM_TCP_SERVER;
    comm->m_nPort = port;
    host.m_pProtocolCfg->m_pCommCfg = std::move(comm);
    return host;
}

// Builds a session that holds a PCI slot; the register test uses one enabled and one disabled.
CHostCfg PciHost(const std::string& name, uint32_t slot, bool enabled = true)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocol3270Cfg>();
    host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_MVS_CONSOLE;
    auto comm = std::make_unique<CHostCommAttachmatePciCfg>();
    comm->m_eType = HOST_COMM_ATTACHMATE_PCI;
    comm->m_nPciSlot = slot;
    host.m_pProtocolCfg->m_pCommCfg = std::move(comm);
    return host;
}

// Gives 0 for a session without a serial connection, so a comparison with a real port number fails
// instead of crashing.
uint32_t ComPortOf(const CHostCfg& host)
{
    const auto* serial = dynamic_cast<const CHostCommSerialDirectCfg*>(host.GetCommCfg());
    return serial ? serial->m_nComPort : 0;
}

class SessionPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // The counter and the flags outlive a single test, so they are cleared before and after
        // each one.
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_pSys = std::make_unique<CSysCfg>();
        m_pHosts = CConfiguredHosts::GetRegistered();
        // Building the CSysCfg must have registered its own host list and usage tables. The page
        // works on the registered list, so the checks below would otherwise look at different
        // objects.
        ASSERT_EQ(m_pHosts, m_pSys->m_pConfiguredHosts.get());
        ASSERT_EQ(kvn::GetConfigUsageTables(), m_pSys.get());
        // The stored order is tandem, Collector, Bare, while the page shows Bare, Collector,
        // tandem. Tests can therefore tell a list index from a row number.
        m_pHosts->AddHost(0, SerialHost("tandem", 3));
        m_pHosts->AddHost(1, CollectorHost("Collector", 1090));
        // A disabled session without protocol settings covers the empty Type and Connection cells.
        CHostCfg bare;
        bare.m_strName = "Bare";
        bare.m_bEnabled = false;
        m_pHosts->AddHost(2, bare);
        // The class refers to tandem by name, which lets the tests see whether a rename reaches
        // references outside the host list.
        CClassCfg gold;
        gold.m_strName = "Gold";
        gold.m_lstSessions = {"tandem"};
        m_pSys->m_pConfiguredClasses->AddClass(gold);
        // Cleared again after the setup has filled the lists, so that a later count comes from the
        // page's own commands.
        s_nConfigChanged = 0;
        m_pPage = std::make_unique<CSessionPropertyPage>();
        m_pPage->EnsureInit();
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    std::vector<std::string> StoredNames() const
    {
        std::vector<std::string> names;
        for (const CHostCfg& host : m_pHosts->m_arrHosts)
            names.push_back(host.m_strName);
        return names;
    }
    std::vector<std::string> ShownNames() const
    {
        std::vector<std::string> names;
        for (const auto& row : m_pPage->ShownRows())
            names.push_back(row[0]);
        return names;
    }
    // Picks the row by its shown name, so the tests do not depend on the sort order, and then
    // sends the command as the menu would.
    void Command(const std::string& name, int id)
    {
        m_pPage->PrepareActionMenu(m_pPage->FindRow(name));
        m_pPage->OnCommand(id);
    }
    // Starts the in-place editor on the row, types the text and ends the edit
    // with the key; the page's answer comes once the editor has closed.
    void RenameInPlace(const std::string& name, const std::string& text, Qt::Key key)
    {
        m_pPage->PrepareActionMenu(m_pPage->FindRow(name));
        m_pPage->RenameAction()->trigger();
        // Qt makes a cell editor a child of the view's viewport, so finding a line edit there
        // proves that editing has started.
        auto* editor = m_pPage->List()->viewport()->findChild<QLineEdit*>();
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->maxLength(), CSessionPropertyPage::kMaxLabel);
        EXPECT_EQ(editor->text().toStdString(), name);
        editor->setText(QString::fromStdString(text));
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(editor, &press);
        // One round is not enough to rely on: the confirmed text reaches OnEndLabelEdit through a
        // queued call that is posted only when the edit is committed.
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
    }

    // Declared before the page so that it is destroyed after it; m_pHosts only points into this
    // object.
    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredHosts* m_pHosts = nullptr;
    std::unique_ptr<CSessionPropertyPage> m_pPage;
};

TEST_F(SessionPageTest, RowsShowStateTypeAndConnectionSortedByNameIgnoringCase)
{
    const std::vector<std::vector<std::string>> expected = {
        {"Bare", "Disabled", "", ""},
        {"Collector", "Enabled", "Message Collector", "TCP/IP Message Collector"},
        {"tandem", "Enabled", "Tandem 6530 Emulation", "Direct Serial Connection"},
    };
    EXPECT_EQ(m_pPage->ShownRows(), expected);

    // The menu: Add, Remove, Rename, separator, Properties; without a row
    // only Remove and Properties are greyed.
    QMenu* menu = m_pPage->PrepareActionMenu(-1);
    std::vector<std::pair<std::string, bool>> entries;
    for (QAction* action : menu->actions())
        entries.emplace_back(action->isSeparator() ? "-" : action->text().toStdString(), action->isEnabled());
    const std::vector<std::pair<std::string, bool>> expectedMenu = {
        {"&Add...", true}, {"&Remove", false}, {"Re&name", true}, {"-", true}, {"&Properties...", false}};
    EXPECT_EQ(entries, expectedMenu);
    // With a row under the menu, every entry is enabled, Remove and Properties included.
    m_pPage->PrepareActionMenu(0);
    for (QAction* action : menu->actions())
        EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();
}

TEST_F(SessionPageTest, AddAppendsTheSavedSessionAndMarksItsComPort)
{
    // Without a dialog Add does nothing.
    m_pPage->OnCommand(CConfigListPage::ID_PM_ADD);
    EXPECT_EQ(m_pHosts->TotalHosts(), 3);

    // The dialog reads this flag by reference, so the same lambda plays first Cancel and then OK.
    bool cancel = true;
    int runs = 0;
    m_pPage->SetPropertiesDialog([&](QWidget*, CHostCfg& host, bool isNew) {
        ++runs;
        EXPECT_TRUE(isNew);
        // Add must hand the dialog a blank session, not the current row's settings.
        EXPECT_TRUE(host.m_strName.empty());
        EXPECT_EQ(host.GetProtocolCfg(), nullptr);
        // The session is filled even when the dialog then reports Cancel, which proves that the
        // page discards the result and leaves port 7 free.
        host = SerialHost("APPLE", 7);
        return !cancel;
    });
    m_pPage->OnCommand(CConfigListPage::ID_PM_ADD);
    EXPECT_EQ(m_pHosts->TotalHosts(), 3);
    EXPECT_EQ(::CommPortCheckUsage(7), USAGE_FREE);
    EXPECT_EQ(s_nConfigChanged, 0);

    cancel = false;
    m_pPage->OnCommand(CConfigListPage::ID_PM_ADD);
    EXPECT_EQ(runs, 2);
    // The new session is last in the stored list but first in the shown one, since the page sorts
    // its rows.
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"tandem", "Collector", "Bare", "APPLE"}));
    EXPECT_EQ(::CommPortCheckUsage(7), USAGE_IN_USE);
    EXPECT_NE(s_nConfigChanged, 0);
    // Adding a session marks the system part of the configuration as changed and leaves the users
    // part alone.
    EXPECT_TRUE(ServerConfigChangedFlags().m_bSystemChanged);
    EXPECT_FALSE(ServerConfigChangedFlags().m_bUsersChanged);
    EXPECT_EQ(ShownNames(), (std::vector<std::string>{"APPLE", "Bare", "Collector", "tandem"}));
}

TEST_F(SessionPageTest, PropertiesReplacesTheSessionInPlaceAndRenamesItsReferences)
{
    // Cancel: nothing changes.
    m_pPage->SetPropertiesDialog([](QWidget*, CHostCfg& host, bool) {
        // The name is changed before Cancel to show that the dialog works on a copy and not on the
        // stored session.
        host.m_strName = "ignored";
        return false;
    });
    Command("tandem", CConfigListPage::ID_PM_EDIT);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"tandem", "Collector", "Bare"}));
    EXPECT_EQ(s_nConfigChanged, 0);

    // OK with a new name and another COM port.
    m_pPage->SetPropertiesDialog([](QWidget*, CHostCfg& host, bool isNew) {
        EXPECT_FALSE(isNew);
        EXPECT_EQ(host.m_strName, "tandem");
        EXPECT_EQ(ComPortOf(host), 3u);
        // Replaces the whole session, so the name and the COM port change in one save.
        host = SerialHost("Tandem2", 4);
        return true;
    });
    Command("tandem", CConfigListPage::ID_PM_EDIT);
    // The session keeps index 0 although the page removes it and adds it again.
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Tandem2", "Collector", "Bare"}));
    EXPECT_EQ(ComPortOf(m_pHosts->m_arrHosts[0]), 4u);
    // Removing the old entry frees port 3 and adding the new one takes port 4.
    EXPECT_EQ(::CommPortCheckUsage(3), USAGE_FREE);
    EXPECT_EQ(::CommPortCheckUsage(4), USAGE_IN_USE);
    CClassCfg gold;
    m_pSys->m_pConfiguredClasses->GetClass(0, gold);
    // The class now lists the new name, which shows that Properties renames references as the
    // in-place edit does.
    EXPECT_EQ(gold.m_lstSessions, std::vector<std::string>{"Tandem2"});
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Bare", "Collector", "Tandem2"}));

    // The Message Collector keeps its port when saved unchanged.
    m_pPage->SetPropertiesDialog([](QWidget*, CHostCfg&, bool) { return true; });
    Command("Collector", CConfigListPage::ID_PM_EDIT);
    // Saving removes the session and adds it again, so port 1090 is released and must be taken
    // again by the end.
    EXPECT_EQ(::IpPortCheckUsage(1090), USAGE_IN_USE);
}

TEST_F(SessionPageTest, RemoveAsksFirstAndFreesThePort)
{
    {
        // Each answerer lives in its own block, so its answer applies to one command only.
        BoxAnswerer boxes({QMessageBox::No});
        Command("tandem", CConfigListPage::ID_PM_DELETE);
        ASSERT_EQ(boxes.m_texts.size(), 1u);
        EXPECT_EQ(boxes.m_texts[0], "Are you sure you want to delete session tandem from the configuration?");
    }
    // After No the session, its port and the change counter must all be as before.
    EXPECT_EQ(m_pHosts->TotalHosts(), 3);
    EXPECT_EQ(::CommPortCheckUsage(3), USAGE_IN_USE);
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        BoxAnswerer boxes({QMessageBox::Yes});
        Command("tandem", CConfigListPage::ID_PM_DELETE);
        EXPECT_EQ(boxes.m_unexpected, 0);
    }
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Collector", "Bare"}));
    EXPECT_EQ(::CommPortCheckUsage(3), USAGE_FREE);
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Bare", "Collector"}));
}

TEST_F(SessionPageTest, InPlaceRenameRefusesTakenAndBlankNames)
{
    // The typed text goes into the editor as it stands; the stored name is what trimming and the
    // duplicate check leave of it.
    struct Case {
        const char* name;
        const char* typed;
        const char* box;      // nullptr: no box
        const char* stored;   // the session's name afterwards
    };
    // The cases build on each other, all on host 0: tandem survives the first three, the fourth
    // makes it TANDEM, and the fifth starts from that name. Typing the name unchanged must bring
    // neither a box nor a change mark.
    const Case cases[] = {
        {"taken", "Collector", "Host session \"Collector\" already exists.  Please enter a different name.", "tandem"},
        {"blanks", "   ", kBlankName, "tandem"},
        {"unchanged", "tandem", nullptr, "tandem"},
        {"other case is another name", "TANDEM", nullptr, "TANDEM"},
        {"trimmed", "  Tandem East ", nullptr, "Tandem East"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read from the list each time, because an earlier case may have renamed the session.
        const std::string before = m_pHosts->m_arrHosts[0].m_strName;
        s_nConfigChanged = 0;
        BoxAnswerer boxes;
        RenameInPlace(before, c.typed, Qt::Key_Return);
        // Waits only where a box is expected; the other cases pass at once, as RenameInPlace has
        // already run the event loop.
        ASSERT_TRUE(PumpUntil([] { QApplication::processEvents(); },
                              [&] { return c.box ? !boxes.m_texts.empty() : true; }, 10));
        if (c.box) {
            ASSERT_EQ(boxes.m_texts.size(), 1u);
            EXPECT_EQ(boxes.m_texts[0], c.box);
            EXPECT_EQ(boxes.m_icons[0], QMessageBox::Warning);
        } else {
            EXPECT_TRUE(boxes.m_texts.empty());
        }
        EXPECT_EQ(m_pHosts->m_arrHosts[0].m_strName, c.stored);
        EXPECT_EQ(m_pPage->FindRow(c.stored) >= 0, true);
        // The change counter must move exactly when the stored name differs from the one before,
        // so refused and unchanged names leave it at 0.
        EXPECT_EQ(s_nConfigChanged != 0, std::string(c.stored) != before);
        const std::vector<std::string> names = ShownNames();
        EXPECT_EQ(names.size(), 3u);
    }
    // The session class followed the last rename; a column sort still sorts
    // by what is shown.
    CClassCfg gold;
    // The class listed tandem at first, so it has followed two renames: to TANDEM and then to
    // Tandem East.
    m_pSys->m_pConfiguredClasses->GetClass(0, gold);
    EXPECT_EQ(gold.m_lstSessions, std::vector<std::string>{"Tandem East"});
    m_pPage->OnColumnClick(0);
    EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Bare", "Collector", "Tandem East"}));
}

TEST_F(SessionPageTest, EscapeEndsTheEditWithoutARename)
{
    // No answers are prepared, since no box is expected; one that appeared would show up in
    // m_texts.
    BoxAnswerer boxes;
    RenameInPlace("tandem", "Renamed", Qt::Key_Escape);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"tandem", "Collector", "Bare"}));
    EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Bare", "Collector", "tandem"}));
    // Escape commits nothing, so the closeEditor handler has to clear the remembered name itself.
    EXPECT_TRUE(m_pPage->OldName().empty());
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_EQ(s_nConfigChanged, 0);

    // Rename with no row hit does nothing.
    m_pPage->PrepareActionMenu(-1);
    m_pPage->RenameAction()->trigger();
    EXPECT_EQ(m_pPage->List()->viewport()->findChild<QLineEdit*>(), nullptr);
}

TEST_F(SessionPageTest, RenamingASessionAKeyboardMapNamesWarns)
{
    // Creating this set is enough to make it the active one, as the next two assertions confirm.
    CConfiguredKeyboardMaps maps;
    CConfiguredKeyboardMap map("PFKEYS");
    map.AddSessionMapEntry("KVN1", "Collector");
    maps.AddKeyboardMap(map);
    ASSERT_TRUE(KeyboardMapNamesSession("Collector"));
    ASSERT_FALSE(KeyboardMapNamesSession("tandem"));

    {
        // No map names tandem, so this rename must stay silent although a map set is active.
        BoxAnswerer boxes;
        RenameInPlace("tandem", "Tandem9", Qt::Key_Return);
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    {
        BoxAnswerer boxes;
        RenameInPlace("Collector", "Collector9", Qt::Key_Return);
        ASSERT_TRUE(PumpUntil([] { QApplication::processEvents(); }, [&] { return !boxes.m_texts.empty(); }, 10));
        EXPECT_NE(boxes.m_texts[0].find("\"Collector\""), std::string::npos) << boxes.m_texts[0];
        EXPECT_NE(boxes.m_texts[0].find("keyboard-mapping files"), std::string::npos) << boxes.m_texts[0];
        // The warning does not hold the rename back: the new name is stored as well.
        EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Tandem9", "Collector9", "Bare"}));
    }

    // The same warning through Properties.
    m_pPage->SetPropertiesDialog([](QWidget*, CHostCfg& host, bool) {
        // Only the name changes here, so the warning must come from the rename step of the
        // Properties save.
        host.m_strName = "Collector";
        return true;
    });
    BoxAnswerer again;
    // The map still lists the old name Collector, as maps do not follow a rename. A new map naming
    // Collector9 makes the current name a mapped one again.
    maps.RemoveAllKeyboardMaps();
    CConfiguredKeyboardMap named("AGAIN");
    named.AddSessionMapEntry("KVN1", "Collector9");
    maps.AddKeyboardMap(named);
    Command("Collector9", CConfigListPage::ID_PM_EDIT);
    // Exactly one box: the page checks the maps once for each rename.
    EXPECT_EQ(again.m_texts.size(), 1u);
    EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Tandem9", "Collector", "Bare"}));
}

// The registers of a stored configuration are rebuilt from what holds a
// port: enabled sessions, client lines and script ports; stale marks go,
// "not available" marks stay.
TEST(UsageRegistersTest, RebuiltFromSessionsClientLinesAndScripts)
{
    TestApp();
    CSysCfg sys;
    CConfiguredHosts& hosts = *sys.m_pConfiguredHosts;
    // Stored straight into the list: the registers know nothing of them.
    hosts.m_arrHosts.push_back(SerialHost("serial on", 3));
    // Each kind of session comes as an enabled and a disabled one; the disabled ones, with COM 4,
    // IP 2000 and slot 5, must leave no mark.
    hosts.m_arrHosts.push_back(SerialHost("serial off", 4, false));
    hosts.m_arrHosts.push_back(CollectorHost("collector on", 1090));
    hosts.m_arrHosts.push_back(CollectorHost("collector off", 2000, false));
    hosts.m_arrHosts.push_back(PciHost("pci on", 2));
    hosts.m_arrHosts.push_back(PciHost("pci off", 5, false));
    // Client lines hold COM ports too: a serial line takes 6 and a modem takes 8.
    CClientSerialCfg line;
    line.m_pSerialCfg = std::make_unique<CSerialCfg>();
    line.m_pSerialCfg->m_nComPort = 6;
    sys.m_pConfiguredClients->AddSerial(line);
    CClientModemCfg modem;
    modem.m_strModemName = "Modem A";
    modem.m_nComPort = 8;
    sys.m_pConfiguredClients->AddModem(modem);
    // A modem with no port set must add no mark, so entry 0 of the COM register stays 0.
    CClientModemCfg portless;
    portless.m_strModemName = "Modem B";
    sys.m_pConfiguredClients->AddModem(portless);
    sys.m_pConfiguredClients->m_pTcpipCfg->m_nPort = 1035;
    sys.m_pConfiguredScripts->m_arrComPorts = {9};
    // Stale marks and one port the machine does not have.
    sys.m_arrCommPortUsage.assign(33, 0);
    // Nothing in the configuration uses port 12, so its mark must go, while the mark on 13
    // describes the machine and must stay.
    sys.m_arrCommPortUsage[12] = USAGE_IN_USE;
    sys.m_arrCommPortUsage[13] = USAGE_NOT_AVAILABLE;
    sys.m_arrPci3270Usage.assign(17, 0);
    sys.m_arrPci3270Usage[7] = USAGE_IN_USE;
    // No session or client line uses port 5000, so the rebuild must drop the entry from the map.
    sys.m_mapIpPortUsage = {{5000, USAGE_IN_USE}};

    RebuildUsageRegisters(sys);

    std::vector<uint32_t> com(33, 0);
    // COM 3 comes from the enabled session, 6 from the serial line, 8 from the modem and 9 from
    // the scripts.
    for (uint32_t port : {3u, 6u, 8u, 9u})
        com[port] = USAGE_IN_USE;
    com[13] = USAGE_NOT_AVAILABLE;
    EXPECT_EQ(sys.m_arrCommPortUsage, com);
    std::vector<uint32_t> pci(17, 0);
    pci[2] = USAGE_IN_USE;
    EXPECT_EQ(sys.m_arrPci3270Usage, pci);
    // 1035 is the client TCP/IP port and 1090 the enabled collector's. Comparing the whole map
    // also proves that 2000 and 5000 are absent.
    const std::map<uint32_t, uint32_t> ip = {{1035, USAGE_IN_USE}, {1090, USAGE_IN_USE}};
    EXPECT_EQ(sys.m_mapIpPortUsage, ip);
}

} // namespace
