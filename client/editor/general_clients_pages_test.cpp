// The server sheet's General page with its time acquisition dialog and the
// Client Connections page on the offscreen platform, over a configuration
// the test builds; every dialog and box is answered by the test.
#include "client/editor/clients_page.h"
#include "client/editor/config_test_support.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/log_dialog.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/system_page.h"
#include "client/editor/time_acq_dlg.h"
#include "config/client_cfg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"
#include "device/device_modem.h"
#include "platform/key_store.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Gives each test a server configuration of its own. The pages and dialogs find it through the
// GetRegistered functions rather than by argument, so m_pSys has to be built, and seen to be the
// registered one, before a page is constructed.
class ServerPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestApp();
        // The change counter and the changed flags are globals that outlive a test. They are
        // cleared here and again in TearDown, so that a test can compare them with zero without
        // depending on the one that ran before.
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
        m_pSys = std::make_unique<CSysCfg>();
        ASSERT_EQ(CSysCfg::GetRegistered(), m_pSys.get());
        // Fetched only after the CSysCfg exists. The two ASSERT_NE checks stop a test at once
        // instead of letting it dereference a null pointer further down.
        m_pSubsystems = CConfiguredSubsystems::GetRegistered();
        m_pClients = CConfiguredClients::GetRegistered();
        ASSERT_NE(m_pSubsystems, nullptr);
        ASSERT_NE(m_pClients, nullptr);
    }
    void TearDown() override
    {
        s_nConfigChanged = 0;
        ServerConfigChangedFlags() = {};
    }

    // The one owning pointer of the fixture. The two raw pointers below are only borrowed from the
    // registration and must not be deleted. The configuration is destroyed together with the
    // fixture object, which is after TearDown has run.
    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredSubsystems* m_pSubsystems = nullptr;
    CConfiguredClients* m_pClients = nullptr;
};

// ---- the time acquisition dialog ----

using TimeAcqDlgTest = ServerPageTest;

// A next call time of 0 stands for "no call planned"; the dialog shows it as a blank month. Tests
// start from this value so that the date fields begin in a known state.
CTimeAcqCfg NoNextCall()
{
    CTimeAcqCfg timeAcq;
    timeAcq.m_tNextCall = 0;
    return timeAcq;
}

TEST_F(TimeAcqDlgTest, IntervalIsStoredInSecondsAndMonthBlankStoresNoNextCall)
{
    struct Case {
        const char* days;
        const char* hours;
        bool saved;
        uint32_t seconds;
    };
    // Interval in seconds = days * 86400 + hours * 3600: 1 day and 2 hours give 86400 + 7200 =
    // 93600, and the largest accepted pair gives 356 * 86400 + 23 * 3600 = 30841200. Empty or
    // non-numeric text counts as 0 and is saved, while 357 days or 24 hours, each one past its
    // limit, are refused.
    const Case cases[] = {
        {"1", "02", true, 93600}, {"0", "0", true, 0},      {"", "x", true, 0},
        {"356", "23", true, 30841200}, {"357", "0", false, 0}, {"0", "24", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.days) + " days " + c.hours + " hours");
        CTimeAcqCfg stored = NoNextCall();
        stored.m_tNextCall = 4102444800; // set, but the month will say none
        CTimeAcqCfgDlg dialog;
        dialog.SetTimeAcq(stored);
        dialog.OnInitDialog();
        // Value 0 of the month field is the blank entry. It decides alone that no call is planned,
        // which is why the year set next must have no effect on the stored time.
        dialog.MonthSpin()->setValue(0);
        dialog.YearSpin()->setValue(2050); // ignored with month " "
        dialog.IntervalDaysEdit()->setText(c.days);
        dialog.IntervalHoursEdit()->setText(c.hours);
        // Created anew for each case, so the count below covers this case only: no box when the
        // values are saved, exactly one when they are refused.
        BoxAnswerer boxes;
        EXPECT_EQ(dialog.OnOK(), c.saved);
        EXPECT_EQ(boxes.m_texts.size(), c.saved ? 0u : 1u);
        if (c.saved) {
            EXPECT_EQ(dialog.WorkingCopy().m_nCallInterval, c.seconds);
            EXPECT_EQ(dialog.WorkingCopy().m_tNextCall, 0);
        }
    }
}

// Loading must not clamp or correct what is stored. An interval of 400 days and 5 hours appears as
// "400" and "05" although 400 lies beyond the accepted range; the range is enforced only when OK
// is pressed.
TEST_F(TimeAcqDlgTest, StoredValuesAreShownAsStored)
{
    CTimeAcqCfg stored = NoNextCall();
    stored.m_nCallInterval = 400 * 86400 + 5 * 3600; // beyond the days' range
    stored.m_tNextCall = CTimeAcqCfgDlg::LocalTimeOf(2031, 7, 4, 9);
    stored.m_strServiceNumber = "5551234";
    CTimeAcqCfgDlg dialog;
    dialog.SetTimeAcq(stored);
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.IntervalDaysEdit()->text().toStdString(), "400");
    EXPECT_EQ(dialog.IntervalHoursEdit()->text().toStdString(), "05");
    EXPECT_EQ(dialog.MonthSpin()->text().toStdString(), "Jul");
    EXPECT_EQ(dialog.DaySpin()->value(), 4);
    EXPECT_EQ(dialog.YearSpin()->value(), 2031);
    EXPECT_EQ(dialog.HourSpin()->text().toStdString(), "09");
    EXPECT_FALSE(dialog.DaySpin()->isReadOnly());
    EXPECT_EQ(dialog.NumberEdit()->text().toStdString(), "5551234");
    // The test sets neither script name, so these two lines pin the names an operator sees without
    // having entered any.
    EXPECT_EQ(dialog.MonitorScriptEdit()->text().toStdString(), "TIME.REX");
    EXPECT_EQ(dialog.CallScriptEdit()->text().toStdString(), "TIMECALL.REX");
    BoxAnswerer boxes;
    EXPECT_FALSE(dialog.OnOK()); // 400 days cannot be saved
    EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please enter an integer between 0 and 356."});
}

// The blank month sits between December and January in the wrapping sequence: one step up from it
// gives "Jan", one step down gives "Dec". Both directions are run, and the opposite step must
// return to the blank and lock the other date fields again.
TEST_F(TimeAcqDlgTest, MonthStepsWrapAndLockTheDateWhileBlank)
{
    for (const int delta : {1, -1}) {
        SCOPED_TRACE(delta);
        CTimeAcqCfgDlg dialog;
        dialog.SetTimeAcq(NoNextCall());
        dialog.OnInitDialog();
        const time_t now = ::time(nullptr);
        struct tm today {};
        ::localtime_r(&now, &today);
        EXPECT_EQ(dialog.MonthSpin()->text().toStdString(), " ");
        // Without a planned call the year field offers the current local year. tm_year counts from
        // 1900, hence the addition.
        EXPECT_EQ(dialog.YearSpin()->value(), today.tm_year + 1900);
        for (QSpinBox* field : {dialog.DaySpin(), dialog.HourSpin(), dialog.YearSpin()})
            EXPECT_TRUE(field->isReadOnly());
        dialog.OnMonthDeltaPos(delta);
        EXPECT_EQ(dialog.MonthSpin()->text().toStdString(), delta > 0 ? "Jan" : "Dec");
        for (QSpinBox* field : {dialog.DaySpin(), dialog.HourSpin(), dialog.YearSpin()})
            EXPECT_FALSE(field->isReadOnly());
        dialog.OnMonthDeltaPos(-delta);
        EXPECT_EQ(dialog.MonthSpin()->text().toStdString(), " ");
        EXPECT_TRUE(dialog.DaySpin()->isReadOnly());
    }
}

// A day the month does not have is not refused but carried over: February 2030 has 28 days, so
// February 31 becomes March 3, with the hour unchanged. The second half shows that a past date
// brings up a warning and is stored all the same.
TEST_F(TimeAcqDlgTest, NextCallGoesThroughTheLocalTimeConversionAndAPastDateOnlyWarns)
{
    CTimeAcqCfgDlg dialog;
    dialog.SetTimeAcq(NoNextCall());
    dialog.OnInitDialog();
    dialog.MonthSpin()->setValue(2);
    dialog.DaySpin()->setValue(31);
    dialog.YearSpin()->setValue(2030);
    dialog.HourSpin()->setValue(10);
    ASSERT_TRUE(dialog.OnOK());
    const time_t stored = static_cast<time_t>(dialog.WorkingCopy().m_tNextCall);
    EXPECT_EQ(stored, CTimeAcqCfgDlg::LocalTimeOf(2030, 2, 31, 10));
    struct tm local {};
    ::localtime_r(&stored, &local);
    EXPECT_EQ(local.tm_mon + 1, 3); // carried into March
    EXPECT_EQ(local.tm_mday, 3);
    EXPECT_EQ(local.tm_hour, 10);
    EXPECT_EQ(local.tm_min, 0);

    CTimeAcqCfgDlg past;
    past.SetTimeAcq(NoNextCall());
    past.OnInitDialog();
    // One step from the blank month selects January and unlocks the other fields. Day and hour
    // stay at whatever the dialog proposed, so the expected time below is computed from the fields
    // themselves rather than from fixed numbers.
    past.OnMonthDeltaPos(1);
    past.YearSpin()->setValue(1999);
    BoxAnswerer boxes;
    EXPECT_TRUE(past.OnOK());
    EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Warning: The Next Call date is earlier than the current date."});
    EXPECT_EQ(boxes.m_icons, std::vector<QMessageBox::Icon>{QMessageBox::Warning});
    EXPECT_EQ(past.WorkingCopy().m_tNextCall,
              CTimeAcqCfgDlg::LocalTimeOf(1999, 1, past.DaySpin()->value(), past.HourSpin()->value()));
}

// ---- the General page ----

using SystemPageTest = ServerPageTest;

// Two startup flags are switched off beforehand because the page has no field for them. If OnOK
// rebuilt the startup settings instead of updating them, both would come back as true and the
// checks at the end would fail.
TEST_F(SystemPageTest, OkWritesTheFieldsAndKeepsTheHiddenStartupFlags)
{
    m_pSys->m_strMotd = "Welcome";
    m_pSys->m_strServerName = "ALPHA";
    m_pSys->m_pStartupCfg->m_bHostMgmt = false;
    m_pSys->m_pStartupCfg->m_bModemComm = false;
    m_pSubsystems->m_pSystemLogCfg->m_bEnabled = true;
    CSystemPropertyPage page;
    page.EnsureInit();
    EXPECT_EQ(page.MotdEdit()->toPlainText().toStdString(), "Welcome");
    EXPECT_EQ(page.ServerNameEdit()->text().toStdString(), "ALPHA");
    EXPECT_TRUE(page.LogActiveCheck()->isChecked());
    EXPECT_TRUE(page.LogPropButton()->isEnabled());
    EXPECT_FALSE(page.TimeStartCheck()->isChecked());

    page.MotdEdit()->setPlainText("Line one\nLine two");
    page.ServerNameEdit()->setText("BETA");
    page.TimeStartCheck()->click();
    page.LogActiveCheck()->click(); // the button follows at once
    EXPECT_FALSE(page.LogPropButton()->isEnabled());
    EXPECT_EQ(m_pSys->m_strServerName, "ALPHA"); // nothing before OK
    // OnKillActive checks the fields and may refuse to leave the page; OnOK then writes them. The
    // tests keep this order because OnOK returns nothing that could report a bad value.
    ASSERT_TRUE(page.OnKillActive());
    page.OnOK();
    EXPECT_EQ(m_pSys->m_strMotd, "Line one\nLine two");
    EXPECT_EQ(m_pSys->m_strServerName, "BETA");
    EXPECT_TRUE(m_pSubsystems->m_pTimeAcqCfg->m_bAutoStart);
    EXPECT_FALSE(m_pSubsystems->m_pSystemLogCfg->m_bEnabled);
    const CStartupCfg& startup = *m_pSys->m_pStartupCfg;
    EXPECT_TRUE(startup.m_bServerConfig);
    EXPECT_FALSE(startup.m_bHostMgmt);
    EXPECT_TRUE(startup.m_bRexxMgmt && startup.m_bTcpipComm && startup.m_bSerialComm);
    EXPECT_FALSE(startup.m_bModemComm);
    // Writing through the page's OnOK does not raise the change counter by itself. In the log
    // properties test below it is the accepted sub-dialog that raises it.
    EXPECT_EQ(s_nConfigChanged, 0);
}

// A stored name of 30 characters is shown whole, passes the check and is written back uncut as
// long as nobody edits it. A message of the day with 257 characters entered by the operator is
// refused with a single box.
TEST_F(SystemPageTest, LongTextsAreRefusedAndAnUntouchedLongNameIsKept)
{
    const std::string longName(30, 'N');
    m_pSys->m_strServerName = longName;
    CSystemPropertyPage page;
    page.EnsureInit();
    EXPECT_EQ(page.ServerNameEdit()->text().toStdString(), longName);
    ASSERT_TRUE(page.OnKillActive());
    page.OnOK();
    EXPECT_EQ(m_pSys->m_strServerName, longName);

    page.MotdEdit()->setPlainText(QString(257, 'm'));
    BoxAnswerer boxes;
    EXPECT_FALSE(page.OnKillActive());
    EXPECT_EQ(boxes.m_texts.size(), 1u);
}

TEST_F(SystemPageTest, TimeDialogCancelKeepsThePageCopyAndOkReplacesIt)
{
    // Cancel has to run first. Both rounds share one configuration, and the OK round leaves 172800
    // in it, so the opposite order would break the Cancel round's comparison with the default
    // interval.
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        s_nConfigChanged = 0;
        CSystemPropertyPage page;
        page.EnsureInit();
        const uint32_t baud = page.TimeAcqCopy().m_pSerialCfg->m_nBaudRate;
        // Starts as true so that the later EXPECT_FALSE also fails if the serial dialog never
        // opened and the step never ran.
        bool portOffered = true;
        // Both drivers must exist before OnTimeProp is called, because the dialogs are modal and
        // the call does not return until they are answered. The time dialog's step opens the
        // serial dialog through OnComProp, so the two run nested.
        ModalDriver<CSerialDirectCfgDlg> serial({[&](CSerialDirectCfgDlg& dialog) {
            portOffered = dialog.PortList()->isVisible();
            dialog.BaudList()->setCurrentText("9600");
            dialog.OnOK();
        }});
        ModalDriver<CTimeAcqCfgDlg> timeAcq({[&](CTimeAcqCfgDlg& dialog) {
            dialog.OnComProp();
            EXPECT_EQ(dialog.WorkingCopy().m_pSerialCfg->m_nBaudRate, 9600u);
            // The port list is hidden when the serial dialog is opened from here, so accepting it
            // changes the baud rate and leaves the port at 0.
            EXPECT_EQ(dialog.WorkingCopy().m_pSerialCfg->m_nComPort, 0u);
            dialog.IntervalDaysEdit()->setText("2");
            dialog.IntervalHoursEdit()->setText("0");
            // The cast to void gives both branches of the conditional the same type; OnOK returns
            // a bool and reject does not.
            ok ? (void)dialog.OnOK() : dialog.reject();
        }});
        page.OnTimeProp();
        EXPECT_FALSE(portOffered);
        EXPECT_EQ(page.TimeAcqCopy().m_pSerialCfg->m_nBaudRate, ok ? 9600u : baud);
        // The time dialog edits its own working copy, and the page takes that over only on OK: 2
        // days * 86400 = 172800 seconds. After Cancel even the accepted 9600 baud is dropped,
        // since it had reached nothing but the working copy.
        EXPECT_EQ(page.TimeAcqCopy().m_nCallInterval, ok ? 172800u : CTimeAcqCfg::kDefaultCallInterval);
        // Only the page's OK reaches the configuration.
        EXPECT_EQ(m_pSubsystems->m_pTimeAcqCfg->m_nCallInterval, CTimeAcqCfg::kDefaultCallInterval);
        page.OnOK();
        EXPECT_EQ(m_pSubsystems->m_pTimeAcqCfg->m_nCallInterval, ok ? 172800u : CTimeAcqCfg::kDefaultCallInterval);
        EXPECT_EQ(m_pSubsystems->m_pTimeAcqCfg->m_pSerialCfg->m_nBaudRate, ok ? 9600u : baud);
    }
}

// The two steps answer two openings of the log dialog, first cancelled and then accepted. An
// accepted dialog marks the system configuration as changed at once, but the new size stays in the
// page's copy until the page's own OK.
TEST_F(SystemPageTest, LogPropertiesReachTheSystemLogThroughThePagesOk)
{
    CSystemPropertyPage page;
    page.EnsureInit();
    const uint32_t size = m_pSubsystems->m_pSystemLogCfg->m_nMaxSizeMb;
    ModalDriver<CLogDialog> log({[](CLogDialog& dialog) {
                                     dialog.MaxSizeEdit()->setText("77");
                                     dialog.reject();
                                 },
                                 [](CLogDialog& dialog) {
                                     dialog.MaxSizeEdit()->setText("77");
                                     dialog.OnOK();
                                 }});
    page.OnLogProp();
    EXPECT_EQ(s_nConfigChanged, 0);
    EXPECT_EQ(page.LogCopy().m_nMaxSizeMb, size);
    page.OnLogProp();
    EXPECT_NE(s_nConfigChanged, 0);
    EXPECT_TRUE(ServerConfigChangedFlags().m_bSystemChanged);
    EXPECT_EQ(page.LogCopy().m_nMaxSizeMb, 77u);
    EXPECT_EQ(m_pSubsystems->m_pSystemLogCfg->m_nMaxSizeMb, size);
    page.OnOK();
    EXPECT_EQ(m_pSubsystems->m_pSystemLogCfg->m_nMaxSizeMb, 77u);
}

// ---- the Client Connections page ----

class ClientsPageTest : public ServerPageTest {
protected:
    void SetUp() override
    {
        ServerPageTest::SetUp();
        // Port usage is kept in tables outside the CSysCfg, so a new configuration does not clear
        // it. Ports a former test left registered would otherwise count as taken here.
        for (uint32_t port = 1; port <= 32; ++port)
            ::CommPortUnregisterUsage(port);
        ::SetLocalServerConfig(1);
    }
    // Adds the line to the configuration and registers its port, which the page expects to agree.
    // In these tests the usage check reports 2 for a taken port and 0 for a free one.
    void AddSerialLine(uint32_t port, uint32_t baud)
    {
        CClientSerialCfg serial;
        serial.m_pSerialCfg->m_nComPort = port;
        serial.m_pSerialCfg->m_nBaudRate = baud;
        m_pClients->AddSerial(serial);
        ::CommPortRegisterUsage(port, 2);
    }
    // Ports in the order of the configuration. The page's lists run the other way round, with the
    // last entry on top, so row 0 is the last element of this vector.
    std::vector<uint32_t> StoredSerialPorts() const
    {
        std::vector<uint32_t> ports;
        for (int i = 0; i < m_pClients->TotalSerials(); ++i) {
            CClientSerialCfg serial;
            m_pClients->GetSerial(i, serial);
            ports.push_back(serial.m_pSerialCfg->m_nComPort);
        }
        return ports;
    }
    static std::vector<std::string> Column(const QTreeWidget* list, int column)
    {
        std::vector<std::string> texts;
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            texts.push_back(list->topLevelItem(i)->text(column).toStdString());
        return texts;
    }
};

// The page's own port is registered as taken, yet leaving the page must neither refuse it nor
// release it. Changing the port must release the old number and register the new one, and the port
// of another owner must stay untouched throughout.
TEST_F(ClientsPageTest, LeavingThePageKeepsTheIpPortRegisterInStep)
{
    ::IpPortRegisterUsage(1035, 2);
    ::IpPortRegisterUsage(5000, 2); // a Message Collector's port
    CClientsPropertyPage page;
    page.EnsureInit();
    EXPECT_EQ(page.PortEdit()->text().toStdString(), "1035");
    EXPECT_FALSE(page.AllowCheck()->isChecked());
    EXPECT_FALSE(page.PortEdit()->isEnabled()); // not allowed: the fields are off
    // Two visits, since a first departure that wrongly released or re-registered the port might
    // show only at the second.
    for (int visit = 0; visit < 2; ++visit) {
        ASSERT_TRUE(page.OnKillActive());
        EXPECT_EQ(::IpPortCheckUsage(1035), 2u);
        EXPECT_EQ(::IpPortCheckUsage(5000), 2u);
    }
    // Setting the text from code works although the edit is disabled, which makes it possible to
    // check that the port is stored independently of the Allow box.
    page.PortEdit()->setText("2000");
    ASSERT_TRUE(page.OnKillActive());
    EXPECT_EQ(::IpPortCheckUsage(1035), 0u);
    EXPECT_EQ(::IpPortCheckUsage(2000), 2u);
    EXPECT_EQ(page.RegisteredPort(), 2000u);
    CClientTcpipCfg tcpip;
    m_pClients->GetTcpipCfg(tcpip);
    EXPECT_EQ(tcpip.m_nPort, 2000u); // stored although clients are not allowed
    EXPECT_FALSE(tcpip.m_bEnabled);

    page.AllowCheck()->click();
    EXPECT_TRUE(page.PortEdit()->isEnabled());
    ASSERT_TRUE(page.OnKillActive());
    m_pClients->GetTcpipCfg(tcpip);
    EXPECT_TRUE(tcpip.m_bEnabled);
    EXPECT_EQ(s_nConfigChanged, 0);
}

// A refused port must leave everything as it was: the configuration keeps 1034 and port 5000 keeps
// its registration.
TEST_F(ClientsPageTest, TakenOrOutOfRangePortsAreRefused)
{
    ::IpPortRegisterUsage(5000, 2); // a Message Collector's port
    CClientTcpipCfg stored;
    stored.m_nPort = 1034;
    m_pClients->SetTcpipCfg(stored);
    CClientsPropertyPage page;
    page.EnsureInit();
    EXPECT_EQ(page.PortEdit()->text().toStdString(), "1034"); // shown as stored
    struct Case {
        const char* port;
        const char* message;
    };
    // The cases cover one below the lower limit, one above the upper limit, text that is no
    // number, and a port inside the range that someone else holds. The first shows that even the
    // stored value is refused if it lies outside the range.
    const Case cases[] = {
        {"1034", "Please enter an integer between 1035 and 32767."},
        {"32768", "Please enter an integer between 1035 and 32767."},
        {"x", "Please enter an integer."},
        {"5000", "The selected TCP/IP port is already in use.  Please select another port."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        page.PortEdit()->setText(c.port);
        BoxAnswerer boxes;
        EXPECT_FALSE(page.OnKillActive());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{c.message});
    }
    CClientTcpipCfg after;
    m_pClients->GetTcpipCfg(after);
    EXPECT_EQ(after.m_nPort, 1034u);
    EXPECT_EQ(::IpPortCheckUsage(5000), 2u);
}

// Row -1 means the click hit no row, so only adding makes sense. The local-server setting is read
// each time the menu opens: the same page disables adding a modem once it is 0, while adding a
// serial line remains possible.
TEST_F(ClientsPageTest, MenusFollowTheRowHitAndTheServerBeingLocal)
{
    CClientsPropertyPage page;
    page.EnsureInit();
    page.ModemContextMenu(-1);
    EXPECT_TRUE(page.ModemAddAction()->isEnabled());
    EXPECT_FALSE(page.ModemRemoveAction()->isEnabled());
    ::SetLocalServerConfig(0);
    page.ModemContextMenu(-1);
    EXPECT_FALSE(page.ModemAddAction()->isEnabled());

    page.SerialContextMenu(-1);
    EXPECT_TRUE(page.SerialAddAction()->isEnabled());
    EXPECT_FALSE(page.SerialEditAction()->isEnabled());
    EXPECT_FALSE(page.SerialDeleteAction()->isEnabled());
    for (QAction* action : page.SerialMenu()->actions())
        EXPECT_NE(action->text().toStdString(), "&Duplicate...");
}

using SerialStep = ModalDriver<CSerialDirectCfgDlg>::Step;

// Builds a step that picks a port and a baud rate and accepts the dialog; an empty port leaves the
// dialog's own choice alone. The strings are captured by value because the step runs later, when
// the arguments passed here may be gone.
SerialStep ChooseLine(const std::string& port, const std::string& baud)
{
    return [=](CSerialDirectCfgDlg& dialog) {
        if (!port.empty())
            dialog.PortList()->setCurrentText(QString::fromStdString(port));
        dialog.BaudList()->setCurrentText(QString::fromStdString(baud));
        dialog.OnOK();
    };
}

TEST_F(ClientsPageTest, SerialLinesKeepTheirPortsRegistered)
{
    AddSerialLine(3, 9600);
    AddSerialLine(6, 9600);
    CClientsPropertyPage page;
    page.EnsureInit();
    // COM 3 was added first and COM 6 second; the list shows the newest entry on top. That makes
    // row 1 the COM 3 line, which the first edit works on.
    EXPECT_EQ(Column(page.SerialList(), 0), (std::vector<std::string>{"COM 6", "COM 3"}));
    EXPECT_EQ(Column(page.SerialList(), 2), (std::vector<std::string>{"8,None,1", "8,None,1"}));

    // Only the baud rate: COM 3 stays taken, the entry moves last.
    page.SerialContextMenu(1);
    {
        ModalDriver<CSerialDirectCfgDlg> driver({ChooseLine("", "19200")});
        page.OnPmEdit();
    }
    EXPECT_EQ(StoredSerialPorts(), (std::vector<uint32_t>{6, 3}));
    EXPECT_EQ(::CommPortCheckUsage(3), 2u);
    EXPECT_EQ(Column(page.SerialList(), 1), (std::vector<std::string>{"19200", "9600"}));
    EXPECT_NE(s_nConfigChanged, 0);

    // COM 3 moves to COM 4: 3 is free, 4 taken.
    page.SerialContextMenu(0);
    {
        // Both flags start with the opposite of the expected value, so a step that never ran
        // cannot pass for a correct port list.
        bool ownOffered = false;
        bool takenOffered = true;
        ModalDriver<CSerialDirectCfgDlg> driver({[&](CSerialDirectCfgDlg& dialog) {
            // While a line is being edited its own port must be on offer even though it is
            // registered as taken; otherwise the operator could not keep it. Ports held by other
            // lines are left out.
            ownOffered = dialog.PortList()->findText("COM 3") >= 0;
            takenOffered = dialog.PortList()->findText("COM 6") >= 0;
            ChooseLine("COM 4", "19200")(dialog);
        }});
        page.OnPmEdit();
        EXPECT_TRUE(ownOffered);
        EXPECT_FALSE(takenOffered);
    }
    EXPECT_EQ(StoredSerialPorts(), (std::vector<uint32_t>{6, 4}));
    EXPECT_EQ(::CommPortCheckUsage(3), 0u);
    EXPECT_EQ(::CommPortCheckUsage(4), 2u);
    EXPECT_EQ(::CommPortCheckUsage(6), 2u);

    // Add takes a free port; Remove asks first and frees the port.
    page.SerialContextMenu(-1);
    {
        ModalDriver<CSerialDirectCfgDlg> driver({ChooseLine("COM 9", "38400")});
        page.OnPmAdd();
    }
    EXPECT_EQ(::CommPortCheckUsage(9), 2u);
    EXPECT_EQ(Column(page.SerialList(), 0).front(), "COM 9");
    page.SerialContextMenu(0);
    {
        // The answers are used in order: the first deletion is declined and must leave all three
        // lines, the second is confirmed. SerialContextMenu is called again before the second
        // attempt to choose the row that OnPmDelete works on.
        BoxAnswerer boxes({QMessageBox::No, QMessageBox::Yes});
        page.OnPmDelete();
        EXPECT_EQ(StoredSerialPorts().size(), 3u);
        page.SerialContextMenu(0);
        page.OnPmDelete();
        EXPECT_EQ(boxes.m_texts.front(), "Are you sure you want to delete the serial connection on COM 9 from the configuration?");
    }
    EXPECT_EQ(StoredSerialPorts(), (std::vector<uint32_t>{6, 4}));
    EXPECT_EQ(::CommPortCheckUsage(9), 0u);
}

// Removing a modem must also free its COM port. The second modem has port 0, is never registered,
// and must survive the removal; as the later entry it takes row 0, so the modem on COM 5 is row 1.
TEST_F(ClientsPageTest, ModemRemoveAsksAndFreesItsPort)
{
    CClientModemCfg modem;
    modem.m_strModemName = "Desk Modem";
    modem.m_nComPort = 5;
    m_pClients->AddModem(modem);
    ::CommPortRegisterUsage(5, 2);
    modem.m_strModemName = "Portless";
    modem.m_nComPort = 0;
    m_pClients->AddModem(modem);
    CClientsPropertyPage page;
    page.EnsureInit();
    EXPECT_EQ(Column(page.ModemList(), 0), (std::vector<std::string>{"Portless", "Desk Modem"}));
    EXPECT_EQ(Column(page.ModemList(), 1), (std::vector<std::string>{"COM 0", "COM 5"}));
    page.ModemContextMenu(1);
    EXPECT_TRUE(page.ModemRemoveAction()->isEnabled());
    BoxAnswerer boxes({QMessageBox::Yes});
    page.OnPmConfigRemove();
    EXPECT_EQ(boxes.m_texts,
              std::vector<std::string>{"Are you sure you want to delete modem connection using Desk Modem from the configuration?"});
    EXPECT_EQ(m_pClients->TotalModems(), 1);
    EXPECT_EQ(::CommPortCheckUsage(5), 0u);
    EXPECT_EQ(Column(page.ModemList(), 0), std::vector<std::string>{"Portless"});
}

// Three simulated modems of the local computer: on COM 3, on COM 7 and one
// whose port is not known.
class ClientsPageModemTest : public ClientsPageTest {
protected:
    // The simulated lines, the modem keys and the library folder are all in place before the base
    // SetUp runs and before a test builds a page, so the modems can be found when the dialog looks
    // for them.
    void SetUp() override
    {
        // A writable array and not a string constant, because mkdtemp replaces the six X
        // characters in place.
        char name[] = "/tmp/kvn_clientspage_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        std::filesystem::create_directories(m_dir + "/lines");
        std::filesystem::create_directories(m_dir + "/keys");
        ::setenv("KVN_TELSIM_DIR", (m_dir + "/lines").c_str(), 1);
        ::setenv(kvn::KeyStore::kMachineRootVariable, (m_dir + "/keys").c_str(), 1);
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before anything reads it.
        std::ofstream(m_dir + "/lines/lines.txt") << "line 100 0x1 0x10 0x8 Sim Modem 100\n"
                                                     "line 200 0x1 0x10 0x8 Sim Modem 200\n"
                                                     "line 300 0x1 0x10 0x8 Sim Modem 300\n";
        kvn::KeyStore store(m_dir + "/keys", m_dir + "/user");
        // Only two of the three lines get keys. Sim Modem 300 has none, which is how its port
        // comes to be unknown.
        WriteModemKeys(store, "0", "Sim Modem 100", "COM3");
        WriteModemKeys(store, "1", "Sim Modem 200", "COM7");
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
        ClientsPageTest::SetUp();
    }
    void TearDown() override
    {
        // The client's exit shuts the telephony down, once.
        CDeviceModem::Shutdown();
        ClientsPageTest::TearDown();
        // Removed last, once the telephony that was pointed at this folder has been shut down.
        std::filesystem::remove_all(m_dir);
    }
    // Lays out the chain of keys that leads from a modem to its port: the enum entry names a
    // device instance, the instance names a driver key, and the driver key holds the friendly name
    // and the port. Index "0" leads through Root\MODEM\0000 to the driver key ending in \0000. A
    // broken link would leave the modem without a known port.
    static void WriteModemKeys(kvn::KeyStore& store, const std::string& index, const std::string& friendly,
                               const std::string& port)
    {
        const auto root = kvn::KeyRoot::Machine;
        const std::string instance = "Root\\MODEM\\000" + index;
        const std::string driver = "{4D36E96D-E325-11CE-BFC1-08002BE10318}\\000" + index;
        store.SetString(root, "system\\currentcontrolset\\services\\modem\\enum", index, instance);
        store.SetString(root, "system\\currentcontrolset\\enum\\" + instance, "Driver", driver);
        store.SetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "FriendlyName", friendly);
        store.SetString(root, "system\\currentcontrolset\\Control\\Class\\" + driver, "AttachedTo", port);
    }
    static ModalDriver<CClientModemCfgDlg>::Step Choose(const std::string& modem)
    {
        return [=](CClientModemCfgDlg& dialog) {
            // An exact match on the first column, expected once, so that a missing or doubled
            // modem fails here and not through a wrong selection.
            const auto rows = dialog.List()->findItems(QString::fromStdString(modem), Qt::MatchExactly, 0);
            ASSERT_EQ(rows.size(), 1);
            dialog.List()->setCurrentItem(rows[0]);
            dialog.OnOK();
        };
    }
    std::vector<std::pair<std::string, uint32_t>> StoredModems() const
    {
        std::vector<std::pair<std::string, uint32_t>> modems;
        for (int i = 0; i < m_pClients->TotalModems(); ++i) {
            CClientModemCfg modem;
            m_pClients->GetModem(i, modem);
            modems.emplace_back(modem.m_strModemName, modem.m_nComPort);
        }
        return modems;
    }

    std::string m_dir;
};

TEST_F(ClientsPageModemTest, AModemOnATakenPortIsRefusedAndTheOthersAreAddedWithTheirPorts)
{
    AddSerialLine(3, 9600); // a serial client line holds COM 3
    CClientsPropertyPage page;
    page.EnsureInit();
    page.ModemContextMenu(-1);
    ASSERT_TRUE(page.ModemAddAction()->isEnabled());
    {
        BoxAnswerer boxes;
        // Both steps belong to the single OnPmConfigAdd call below: after the refusal of Sim Modem
        // 100 the operator gets to choose again. Left() being 0 proves that the second choice was
        // really asked for.
        ModalDriver<CClientModemCfgDlg> driver({Choose("Sim Modem 100"), Choose("Sim Modem 200")});
        page.OnPmConfigAdd();
        EXPECT_EQ(boxes.m_texts,
                  std::vector<std::string>{"The selected COM port is already in use.  Please select another port."});
        EXPECT_EQ(driver.Left(), 0u);
    }
    // The refused modem left nothing behind, and the port of the accepted one was taken from its
    // key: "COM7" is stored as the number 7 and listed as "COM 7".
    EXPECT_EQ(StoredModems(), (std::vector<std::pair<std::string, uint32_t>>{{"Sim Modem 200", 7}}));
    EXPECT_EQ(::CommPortCheckUsage(7), 2u);
    EXPECT_EQ(Column(page.ModemList(), 1), std::vector<std::string>{"COM 7"});
    EXPECT_NE(s_nConfigChanged, 0);

    // Without a known port: stored with port 0, nothing registered; the
    // row names no port until the list is filled again.
    page.ModemContextMenu(-1);
    {
        ModalDriver<CClientModemCfgDlg> driver({Choose("Sim Modem 300")});
        page.OnPmConfigAdd();
    }
    EXPECT_EQ(StoredModems().back(), std::make_pair(std::string("Sim Modem 300"), 0u));
    EXPECT_EQ(::CommPortCheckUsage(0), 0u);
    EXPECT_EQ(Column(page.ModemList(), 1), (std::vector<std::string>{"", "COM 7"}));
    // Filling the list again takes the port from the configuration, where it is 0, and so the
    // blank cell turns into "COM 0".
    page.UpdateModemList();
    EXPECT_EQ(Column(page.ModemList(), 1), (std::vector<std::string>{"COM 0", "COM 7"}));
}

} // namespace
