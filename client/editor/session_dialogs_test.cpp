// The Session Properties dialog with its protocol and connection dialogs,
// driven through their modal windows over a registered server
// configuration.
#include "client/editor/adapter_dlgs.h"
#include "client/editor/config_test_support.h"
#include "client/editor/config_texts.h"
#include "client/editor/connection_dlgs.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/protocol_3270_dlgs.h"
#include "client/editor/protocol_dlgs.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/session_attr_dlg.h"
#include "config/class_cfg.h"
#include "config/host_cfg.h"
#include "config/sys_cfg.h"
#include "config/usage_tables.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The expected box texts are compared as whole strings with what BoxAnswerer collected, so the
// punctuation and the two spaces between the sentences count.
const std::string kBlankName = "The name field cannot be blank.  Please enter a unique session name.";
const std::string kOneCollector = "There can only be one enabled Message Collector session.";
const std::string kPortInUse = "The selected TCP/IP port is already in use.  Please select another port.";

// Selects an entry by its exact, case-sensitive text. Setting the index from code does not raise
// Qt's activated() signal, so tests that need the dialog to react call its OnSelchange handler
// afterwards. A failed assertion leaves only this helper: the test is marked failed but runs on
// with the old selection.
void Choose(QComboBox* list, const std::string& text)
{
    const int index = list->findText(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchCaseSensitive);
    ASSERT_GE(index, 0) << text;
    list->setCurrentIndex(index);
}

// Returns the current text, or an empty string when the index is -1. An expected "" in the tests
// below therefore stands for a list with nothing selected.
std::string Shown(const QComboBox* list)
{
    return list->currentIndex() >= 0 ? list->currentText().toStdString() : std::string();
}

// Builds a session on a direct serial line. The session type and the connection's m_eType are set
// by hand beside the matching classes, and both have to agree with the objects created. Tests that
// have no interest in a COM port pass 0.
CHostCfg SerialHost(const std::string& name, uint32_t type, uint32_t port, bool enabled)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolBaseCfg>();
    host.m_pProtocolCfg->m_eSessionType = type;
    auto serial = std::make_unique<CHostCommSerialDirectCfg>();
    serial->m_eType = HOST_COMM_SERIAL_DIRECT;
    serial->m_nComPort = port;
    serial->m_nBaudRate = 9600;
    host.m_pProtocolCfg->m_pCommCfg = std::move(serial);
    return host;
}

// Builds a Message Collector session listening on the given TCP port. It only fills the
// configuration object; the usage table is not touched here.
CHostCfg CollectorHost(const std::string& name, uint32_t port, bool enabled)
{
    CHostCfg host;
    host.m_strName = name;
    host.m_bEnabled = enabled;
    host.m_pProtocolCfg = std::make_unique<CProtocolMsgColCfg>();
    host.m_pProtocolCfg->m_eSessionType = HOST_TYPE_MSG_COLLECTOR;
    auto server = std::make_unique<CHostCommTcpServerCfg>();
    server->m_eType = HOST_COMM_TCP_SERVER;
    server->m_nPort = port;
    host.m_pProtocolCfg->m_pCommCfg = std::move(server);
    return host;
}

// Builds a 3270 session on an ISA board with register 06D0 and memory D4000. Language 2 is the
// value that the 3270 dialogs show as "English (U.S.)". The enabled flag keeps its default, and
// the caller picks the session type.
CHostCfg IsaHost(const std::string& name, uint32_t type)
{
    CHostCfg host;
    host.m_strName = name;
    auto protocol = std::make_unique<CProtocol3270Cfg>();
    protocol->m_eSessionType = type;
    protocol->m_eLanguage = 2;
    auto isa = std::make_unique<CHostComm3270Cfg>();
    isa->m_eType = HOST_COMM_ATTACHMATE_ISA;
    isa->m_strRegisterLocation = "06D0";
    isa->m_strMemoryAddress = "D4000";
    protocol->m_pCommCfg = std::move(isa);
    host.m_pProtocolCfg = std::move(protocol);
    return host;
}

// Makes a driver step that closes a dialog of the given class as if the user had cancelled it.
template <class Dialog>
typename ModalDriver<Dialog>::Step Cancel()
{
    return [](Dialog& dialog) { dialog.reject(); };
}

// Makes a step that picks a COM port and confirms the serial dialog. The lambda copies the port
// text, so a temporary may be passed, but it copies only the pointer in offered, whose target must
// outlive the dialog. The offered port is read before Choose() runs, so it is the one the dialog
// opened with.
ModalDriver<CSerialDirectCfgDlg>::Step PickComPort(const std::string& port, int32_t* offered = nullptr)
{
    return [=](CSerialDirectCfgDlg& dialog) {
        if (offered)
            *offered = dialog.m_nPort;
        Choose(dialog.PortList(), port);
        dialog.OnOK();
    };
}

// Gives each test its own CSysCfg and a pointer to the registered host list. The change marker
// s_nConfigChanged is shared by all tests, so it is zeroed before and after each one; otherwise a
// change made by one test would satisfy or break a check in the next.
class SessionDialogsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This comes first because Qt widgets need an application object before they are
        // constructed.
        TestApp();
        s_nConfigChanged = 0;
        m_pSys = std::make_unique<CSysCfg>();
        // The list is fetched after m_pSys has been created. The fixture holds a plain pointer and
        // does not delete it.
        m_pHosts = CConfiguredHosts::GetRegistered();
        ASSERT_NE(m_pHosts, nullptr);
    }
    void TearDown() override { s_nConfigChanged = 0; }

    // Appends at the end, so the first session stored in a test has index 0. Later GetHost(0, ...)
    // calls rely on that.
    void AddStored(const CHostCfg& host) { ASSERT_TRUE(m_pHosts->AddHost(m_pHosts->TotalHosts(), host)); }

    // Chooses the type and confirms its protocol dialog through the steps.
    static void ChooseType(CSessionAttrDlg& dialog, const std::string& type)
    {
        // Only the type selection happens here. The handler is called directly because a selection
        // made from code does not count as a user action; the protocol dialog opens later, when
        // the test calls OnSessionOptions().
        Choose(dialog.TypeList(), type);
        dialog.OnSelchangeSessionType();
    }

    std::unique_ptr<CSysCfg> m_pSys;
    CConfiguredHosts* m_pHosts = nullptr;
};

// Walks a new session through three nested levels: session dialog, protocol dialog, serial dialog.
// It checks at each level that OK becomes available only after the level below was confirmed, and
// that the caller's session and the port table change only at the final OnOK().
TEST_F(SessionDialogsTest, NewTandemSessionThroughTheSerialDialogStoresASerialLineAndMarksItsPort)
{
    CHostCfg host;
    CSessionAttrDlg dialog(host, true);
    dialog.OnInitDialog();
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    EXPECT_FALSE(dialog.PropertiesButton()->isEnabled());
    EXPECT_EQ(Shown(dialog.ClassList()), "<none>");
    EXPECT_TRUE(dialog.EnabledCheck()->isChecked());

    ChooseType(dialog, "Tandem 6530 Emulation");
    EXPECT_TRUE(dialog.PropertiesButton()->isEnabled());
    EXPECT_FALSE(dialog.OkButton()->isEnabled());

    int32_t offered = 0;
    bool okBeforeSerial = true;
    std::string caption;
    // Both drivers have to exist before OnSessionOptions(), because that call does not return
    // until the modal dialog is closed. The serial driver is used from inside the generic driver's
    // step, when OnConfigure() opens the second window.
    ModalDriver<CSerialDirectCfgDlg> serial({PickComPort("COM 3", &offered)});
    ModalDriver<CGenericProtocolCfgDlg> generic({[&](CGenericProtocolCfgDlg& d) {
        caption = d.windowTitle().toStdString();
        EXPECT_EQ(Shown(d.ConnectionList()), "Direct Serial Connection");
        EXPECT_TRUE(d.ConfigureButton()->isEnabled());
        // The serial connection is already selected at this point, yet OK is still off: a selected
        // connection counts only once its own dialog was confirmed.
        okBeforeSerial = d.OkButton()->isEnabled();
        d.OnConfigure();
        EXPECT_TRUE(d.OkButton()->isEnabled());
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    EXPECT_EQ(caption, "Tandem 6530 Emulation Properties");
    EXPECT_FALSE(okBeforeSerial);
    // A new serial line opens with port -1, meaning that no port has been chosen yet.
    EXPECT_EQ(offered, -1);
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    EXPECT_EQ(::CommPortCheckUsage(3), 0u) << "nothing is marked before the session is accepted";

    dialog.NameEdit()->setText("TANDEM1");
    // The answerer is set up right before the call whose boxes it has to collect. An empty m_texts
    // afterwards shows that OnOK() raised no box.
    BoxAnswerer boxes;
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(host.m_strName, "TANDEM1");
    ASSERT_NE(host.GetProtocolCfg(), nullptr);
    EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, HOST_TYPE_TANDEM_6530);
    EXPECT_EQ(host.GetProtocolCfg()->m_strMacroSetName, "-none-");
    const auto* line = dynamic_cast<const CHostCommSerialDirectCfg*>(host.GetCommCfg());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->m_eType, HOST_COMM_SERIAL_DIRECT);
    EXPECT_EQ(line->m_nComPort, 3u);
    // COM 3 was still free after both inner dialogs had been confirmed and is marked as in use
    // only now. Code that reserved the port earlier would leave it taken whenever the session
    // dialog is cancelled.
    EXPECT_EQ(::CommPortCheckUsage(3), USAGE_IN_USE);
    EXPECT_NE(s_nConfigChanged, 0);
}

// The protocol and the port are complete here, so the missing name is the only reason for the
// refusal. After reject() the caller's session has neither protocol nor name, since the edits went
// to the working copy, and COM 3 stays free.
TEST_F(SessionDialogsTest, BlankNameIsRefusedAndTheCancelledDialogLeavesThePortFree)
{
    CHostCfg host;
    CSessionAttrDlg dialog(host, true);
    dialog.OnInitDialog();
    ChooseType(dialog, "Tandem 6530 Emulation");
    ModalDriver<CSerialDirectCfgDlg> serial({PickComPort("COM 3")});
    ModalDriver<CGenericProtocolCfgDlg> generic({[](CGenericProtocolCfgDlg& d) {
        d.OnConfigure();
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    BoxAnswerer boxes;
    EXPECT_FALSE(dialog.OnOK());
    EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kBlankName});
    dialog.reject();
    EXPECT_EQ(::CommPortCheckUsage(3), 0u);
    EXPECT_EQ(host.GetProtocolCfg(), nullptr);
    EXPECT_TRUE(host.m_strName.empty());
}

// Each row names the session being edited, the name typed and the box expected. The comparison is
// case-sensitive, so "alpha" is free beside a stored "ALPHA". An edited session is not compared
// with itself: "ALPHA" may stay "ALPHA" but may not become "BETA".
TEST_F(SessionDialogsTest, NamesMustBeUniqueExactlyAndAnEditedSessionMayKeepItsOwn)
{
    AddStored(SerialHost("ALPHA", HOST_TYPE_TANDEM_6530, 1, true));
    AddStored(SerialHost("BETA", HOST_TYPE_GLASS_TTY, 2, true));
    struct Case {
        const char* name;
        bool isNew;
        const char* stored;
        const char* typed;
        std::string box;   // empty: accepted
    };
    const std::vector<Case> cases = {
        {"new with a taken name", true, "", "ALPHA", "Host session \"ALPHA\" already exists.  Please enter a unique session name."},
        {"case differs", true, "", "alpha", ""},
        {"blank", true, "", "", kBlankName},
        {"edit keeps its name", false, "ALPHA", "ALPHA", ""},
        {"edit renamed to another", false, "ALPHA", "BETA", "Host session \"BETA\" already exists.  Please enter a unique session name."},
        {"edit renamed to a free name", false, "ALPHA", "GAMMA", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHostCfg host;
        // Edit rows load the stored session first, so that the dialog knows the original name. New
        // rows start from an empty session.
        if (!c.isNew)
            m_pHosts->GetHost(m_pHosts->FindHostByName(c.stored), host);
        CSessionAttrDlg dialog(host, c.isNew);
        dialog.OnInitDialog();
        BoxAnswerer boxes;
        // The check is called directly instead of through OnOK(), because new sessions in this
        // table have no confirmed protocol. An empty box text stands for both results at once: the
        // function returns true, and no box appears.
        EXPECT_EQ(dialog.DDV_SessionName(c.typed), c.box.empty());
        EXPECT_EQ(boxes.m_texts, c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    }
}

// Covers the limit from three sides: the stored enabled collector can be saved again without
// counting against itself, a second enabled one is refused, and the same second one is accepted
// once Enabled is unchecked.
TEST_F(SessionDialogsTest, OnlyOneMessageCollectorMayBeEnabled)
{
    AddStored(CollectorHost("COLLECT", 5000, true));
    {
        SCOPED_TRACE("the enabled one saves with Enabled still checked");
        CHostCfg host;
        m_pHosts->GetHost(0, host);
        CSessionAttrDlg dialog(host, false);
        dialog.OnInitDialog();
        EXPECT_EQ(Shown(dialog.TypeList()), "Message Collector");
        EXPECT_TRUE(dialog.OkButton()->isEnabled());
        BoxAnswerer boxes;
        EXPECT_TRUE(dialog.OnOK());
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    CHostCfg host;
    CSessionAttrDlg dialog(host, true);
    dialog.OnInitDialog();
    ChooseType(dialog, "Message Collector");
    std::string shownPort;
    ModalDriver<CProtoMsgColCfgDlg> collector({[&](CProtoMsgColCfgDlg& d) {
        shownPort = d.PortEdit()->Text();
        // Port 6000 differs from the stored collector's 5000, so the refusal that follows comes
        // from the limit on enabled collectors and not from a port conflict.
        d.PortEdit()->Edit()->setText("6000");
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    EXPECT_EQ(shownPort, "1090");
    dialog.NameEdit()->setText("COLLECT2");
    {
        BoxAnswerer boxes;
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kOneCollector});
    }
    // The same dialog is used again after the refusal. Only the check box changes, and the name
    // and the confirmed protocol are still there for the second OnOK().
    dialog.EnabledCheck()->setChecked(false);
    BoxAnswerer boxes;
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_FALSE(host.m_bEnabled);
    ASSERT_NE(host.GetProtocolCfg(), nullptr);
    EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, HOST_TYPE_MSG_COLLECTOR);
    const auto* server = dynamic_cast<const CHostCommTcpServerCfg*>(host.GetCommCfg());
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->m_eType, HOST_COMM_TCP_SERVER);
    EXPECT_EQ(server->m_nPort, 6000u);
}

// One typed port text and whether the dialog should take it. The port is kept as text so that
// empty and non-numeric input can be tried as well.
struct PortCase {
    const char* text;
    bool accepted;
};

// Tries each limit and the value just beyond it. Telnet and the collector accept 23 to 32767,
// TN3270 accepts 23 to 65535. So 32768 is refused by the first two, and 65536 by TN3270. Each
// refusal must show exactly one box, and each accepted value none.
TEST_F(SessionDialogsTest, PortRangesOfTheTelnetTn3270AndMessageCollectorDialogs)
{
    const std::vector<PortCase> telnet = {{"23", true}, {"32767", true}, {"22", false}, {"32768", false}, {"", false}};
    for (const PortCase& c : telnet) {
        SCOPED_TRACE(std::string("telnet ") + c.text);
        // Every case gets a fresh dialog, so a refused text cannot influence the next one. The
        // host field is left empty here, and ports in range are still accepted: this dialog does
        // not insist on a host.
        CTelnetCfgDlg dialog;
        dialog.OnInitDialog();
        dialog.PortEdit()->setText(c.text);
        BoxAnswerer boxes;
        EXPECT_EQ(dialog.OnOK(), c.accepted);
        EXPECT_EQ(boxes.m_texts.size(), c.accepted ? 0u : 1u);
        // Converting the number back to text shows that the typed port reached m_nPort, for
        // example "32767" to 32767 and back.
        if (c.accepted)
            EXPECT_EQ(std::to_string(dialog.m_nPort), c.text);
    }
    const std::vector<PortCase> tn3270 = {{"23", true}, {"65535", true}, {"22", false}, {"65536", false}};
    for (const PortCase& c : tn3270) {
        SCOPED_TRACE(std::string("tn3270 ") + c.text);
        CTn3270ConCfg dialog;
        dialog.OnInitDialog();
        // Unlike the telnet dialog, this one refuses an empty host. It is filled in here so that
        // the port is the only thing that can fail.
        dialog.HostEdit()->setText("mvs.example");
        dialog.PortEdit()->setText(c.text);
        BoxAnswerer boxes;
        EXPECT_EQ(dialog.OnOK(), c.accepted);
        EXPECT_EQ(boxes.m_texts.size(), c.accepted ? 0u : 1u);
    }
    const std::vector<PortCase> collector = {{"23", true}, {"32767", true}, {"22", false}, {"32768", false}, {"x", false}};
    for (const PortCase& c : collector) {
        SCOPED_TRACE(std::string("collector ") + c.text);
        CProtoMsgColCfgDlg dialog;
        dialog.OnInitDialog();
        dialog.PortEdit()->Edit()->setText(c.text);
        BoxAnswerer boxes;
        EXPECT_EQ(dialog.OnOK(), c.accepted);
        EXPECT_EQ(boxes.m_texts.size(), c.accepted ? 0u : 1u);
    }
}

// Leaves the default port 23 alone and first confirms with no host, which is refused with a box.
// The same dialog then passes once a host is typed, although the LU name is still empty.
TEST_F(SessionDialogsTest, Tn3270ConnectionNeedsAHostButNoResourceName)
{
    CTn3270ConCfg dialog;
    dialog.OnInitDialog();
    EXPECT_EQ(dialog.PortEdit()->text().toStdString(), "23");
    {
        BoxAnswerer boxes;
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please enter a Host name or IP address for this session."});
    }
    dialog.HostEdit()->setText("mvs.example");
    BoxAnswerer boxes;
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_TRUE(boxes.m_texts.empty());
    EXPECT_EQ(dialog.m_strHostName, "mvs.example");
    EXPECT_TRUE(dialog.m_strLuName.empty());
}

TEST_F(SessionDialogsTest, MessageCollectorPortIsCheckedAgainstOtherSessionsOnly)
{
    AddStored(CollectorHost("COLLECT", 5000, true));
    // OTHER is stored disabled, and its port 5001 is marked as in use explicitly on the next line.
    AddStored(CollectorHost("OTHER", 5001, false));
    ::IpPortRegisterUsage(5001, USAGE_IN_USE);
    CHostCfg stored;
    m_pHosts->GetHost(0, stored);
    {
        SCOPED_TRACE("own registered port");
        CProtoMsgColCfgDlg dialog;
        // The protocol has to be handed over before OnInitDialog(), which fills the controls from
        // it. Here that gives the edit field 5000 and also sets m_nOldPort to 5000.
        dialog.SetProtocol(*stored.GetProtocolCfg());
        dialog.OnInitDialog();
        EXPECT_EQ(dialog.PortEdit()->Text(), "5000");
        // m_nOldPort is the port the session came with. Confirming with 5000 unchanged is
        // accepted, while 5001, which belongs to another session, is refused below.
        EXPECT_EQ(dialog.m_nOldPort, 5000u);
        BoxAnswerer boxes;
        EXPECT_TRUE(dialog.OnOK());
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    SCOPED_TRACE("another session's port");
    CProtoMsgColCfgDlg dialog;
    dialog.SetProtocol(*stored.GetProtocolCfg());
    dialog.OnInitDialog();
    dialog.PortEdit()->Edit()->setText("5001");
    BoxAnswerer boxes;
    EXPECT_FALSE(dialog.OnOK());
    EXPECT_EQ(boxes.m_texts, std::vector<std::string>{kPortInUse});
}

// The arrows move within 1090 to 32767 and wrap at both ends: down from 1090 gives 32767, up from
// there gives 1090 again, and one more up gives 1091. The Up and Down keys behave like the
// buttons. This range is narrower than what OnOK() accepts, which starts at 23.
TEST_F(SessionDialogsTest, MessageCollectorArrowsStepAndWrapWithinTheirRange)
{
    CProtoMsgColCfgDlg dialog;
    dialog.OnInitDialog();
    CPortEdit* port = dialog.PortEdit();
    EXPECT_EQ(port->Text(), "1090");
    port->DownButton()->click();
    EXPECT_EQ(port->Text(), "32767");
    port->UpButton()->click();
    EXPECT_EQ(port->Text(), "1090");
    port->UpButton()->click();
    EXPECT_EQ(port->Text(), "1091");
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    // The key event goes straight to the inner line edit. sendEvent() delivers it before
    // returning, so the new text can be checked on the next line.
    QApplication::sendEvent(port->Edit(), &down);
    EXPECT_EQ(port->Text(), "1090");
    // A typed value below the arrow range is not stepped by one: from 23, up goes to the lower end
    // 1090 and down goes to the upper end 32767.
    port->Edit()->setText("23");   // typed below the arrows' range
    port->UpButton()->click();
    EXPECT_EQ(port->Text(), "1090");
    port->Edit()->setText("23");
    port->DownButton()->click();
    EXPECT_EQ(port->Text(), "32767");
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    QApplication::sendEvent(port->Edit(), &up);
    EXPECT_EQ(port->Text(), "1090");
}

// Follows a new 3270 session from empty lists to a complete protocol. The adapter button needs a
// selected adapter, OK needs a confirmed adapter dialog, and the usage is checked only when OK is
// pressed.
TEST_F(SessionDialogsTest, NewIsaAdapterNeedsRegisterAndAddressAndThe3270UsageBeforeOk)
{
    CSesn3270CfgDlg dialog;
    dialog.OnInitDialog();
    EXPECT_EQ(Shown(dialog.UsageList()), "");
    EXPECT_EQ(Shown(dialog.LanguageList()), "English (U.S.)");
    EXPECT_EQ(Shown(dialog.AdapterList()), "");
    EXPECT_FALSE(dialog.AdapterButton()->isEnabled());
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    EXPECT_TRUE(dialog.ModelRadio(2)->isChecked());

    Choose(dialog.AdapterList(), "Attachmate Advanced 3270 Board (ISA)");
    dialog.OnSelchangeAdapter();
    EXPECT_TRUE(dialog.AdapterButton()->isEnabled());
    std::vector<bool> okStates;
    std::string eab;
    // Records the state of OK at three moments: on opening, with only the register chosen, and
    // with register and memory chosen. The expected false, false, true means that neither the
    // opening defaults nor the register alone is enough.
    ModalDriver<CAttachmateIsaCfgDlg> isa({[&](CAttachmateIsaCfgDlg& d) {
        eab = Shown(d.EabList());
        okStates.push_back(d.OkButton()->isEnabled());
        Choose(d.RegisterList(), "0AD0");
        d.OnSelchangeRegister();
        okStates.push_back(d.OkButton()->isEnabled());
        Choose(d.MemoryList(), "DC000");
        d.OnSelchangeMemory();
        okStates.push_back(d.OkButton()->isEnabled());
        d.OnOK();
    }});
    dialog.OnSes3270Adaptconfg();
    EXPECT_EQ(eab, "Auto");
    EXPECT_EQ(okStates, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    const auto* comm = dynamic_cast<const CHostComm3270Cfg*>(dialog.Protocol().GetCommCfg());
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->m_eType, HOST_COMM_ATTACHMATE_ISA);
    EXPECT_EQ(comm->m_strRegisterLocation, "0AD0");
    EXPECT_EQ(comm->m_strMemoryAddress, "DC000");
    // The "Auto" entry seen when the dialog opened, and not changed by the step, is stored as the
    // value 3.
    EXPECT_EQ(comm->m_nEabDetection, 3u);
    {
        BoxAnswerer boxes;
        // OK is enabled although no usage has been selected, so this refusal comes from the check
        // inside OnOK(). The chosen usage then determines the session type: "Standard MVS Console"
        // becomes HOST_TYPE_MVS_CONSOLE.
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please select a usage for this session."});
    }
    Choose(dialog.UsageList(), "Standard MVS Console");
    BoxAnswerer boxes;
    EXPECT_TRUE(dialog.OnOK());
    EXPECT_EQ(dialog.Protocol().m_eSessionType, HOST_TYPE_MVS_CONSOLE);
    EXPECT_EQ(dialog.Protocol().m_eLanguage, 2u);
    EXPECT_EQ(dialog.Protocol().m_strMacroSetName, "-none-");
}

TEST_F(SessionDialogsTest, SwitchingFromIsaToQelDisablesOkUntilTheQelDialogIsConfirmedAndThenReplacesTheConnection)
{
    CHostCfg stored = IsaHost("CONSOLE", HOST_TYPE_3090_CONSOLE);
    CSesn3270CfgDlg dialog;
    dialog.SetProtocol(*stored.GetProtocolCfg());
    // Mode 2 marks the editing of an existing protocol. It is set before OnInitDialog(), and with
    // a complete stored connection OK is enabled from the start.
    dialog.m_nMode = 2;
    dialog.OnInitDialog();
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    EXPECT_EQ(Shown(dialog.AdapterList()), "Attachmate Advanced 3270 Board (ISA)");
    EXPECT_EQ(Shown(dialog.UsageList()), "QEL 3090 Console");
    // Kept to show by address that a cancelled adapter dialog leaves the very same connection
    // object in place. It is not used again once the confirmed QEL dialog has replaced the
    // connection.
    const CHostCommBaseCfg* before = dialog.Protocol().GetCommCfg();

    Choose(dialog.AdapterList(), "QEL 3270 Connection Version A/B");
    dialog.OnSelchangeAdapter();
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    {
        SCOPED_TRACE("a cancelled adapter dialog changes nothing");
        // This driver lives only in the inner block, so it is gone before the next driver for the
        // same dialog class is created.
        ModalDriver<CQel3270AdapterCfgDlg> qel({Cancel<CQel3270AdapterCfgDlg>()});
        dialog.OnSes3270Adaptconfg();
        EXPECT_FALSE(dialog.OkButton()->isEnabled());
        EXPECT_EQ(dialog.Protocol().GetCommCfg(), before);
        EXPECT_EQ(dialog.Protocol().GetCommCfg()->m_eType, HOST_COMM_ATTACHMATE_ISA);
    }
    // The start value "unset" tells a step that never ran from a register list that really opened
    // with nothing selected.
    std::string shownRegister = "unset";
    ModalDriver<CQel3270AdapterCfgDlg> qel({[&](CQel3270AdapterCfgDlg& d) {
        shownRegister = Shown(d.RegisterList());
        Choose(d.RegisterList(), "02D0");
        Choose(d.MemoryList(), "CA000");
        d.OnOK();
    }});
    dialog.OnSes3270Adaptconfg();
    EXPECT_EQ(shownRegister, "") << "the QEL dialog opens with its defaults, not the ISA board's";
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    const auto* comm = dynamic_cast<const CHostComm3270Cfg*>(dialog.Protocol().GetCommCfg());
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->m_eType, HOST_COMM_3270_AB);
    EXPECT_EQ(comm->m_strRegisterLocation, "02D0");
    EXPECT_EQ(comm->m_strMemoryAddress, "CA000");
    EXPECT_NE(s_nConfigChanged, 0);
}

// Choosing a type only changes the list and turns OK off. The working copy keeps its
// CProtocol3270Cfg with the ISA connection until the new protocol dialog is confirmed, so
// cancelling that dialog leaves nothing to undo. OK stays off because the list and the stored
// protocol still disagree.
TEST_F(SessionDialogsTest, ChangingA3270TypeToVtAndCancellingKeepsThe3270ProtocolAndOkDisabled)
{
    AddStored(IsaHost("CONSOLE", HOST_TYPE_3090_CONSOLE));
    CHostCfg host;
    m_pHosts->GetHost(0, host);
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    EXPECT_EQ(Shown(dialog.TypeList()), "3270 Emulation");
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    ChooseType(dialog, "VT Protocol");
    EXPECT_FALSE(dialog.OkButton()->isEnabled());

    struct Seen {
        // Each start value is the opposite of, or differs from, what is expected. If the driver
        // step never ran, every check on seen would fail instead of passing by accident.
        std::string protocol = "unset", connection = "unset";
        bool configure = true, ok = true, rows25 = false;
    } seen;
    ModalDriver<CVtProtocolCfgDlg> vt({[&](CVtProtocolCfgDlg& d) {
        seen = {Shown(d.ProtocolList()), Shown(d.ConnectionList()), d.ConfigureButton()->isEnabled(),
                d.OkButton()->isEnabled(), d.Rows25Radio()->isChecked()};
        d.reject();
    }});
    dialog.OnSessionOptions();
    EXPECT_EQ(seen.protocol, "VT220 Protocol");
    // The ISA adapter of the old protocol is not offered as a VT connection. The list opens empty,
    // which also keeps the configure button and OK disabled.
    EXPECT_EQ(seen.connection, "");
    EXPECT_FALSE(seen.configure);
    EXPECT_FALSE(seen.ok);
    EXPECT_TRUE(seen.rows25);
    EXPECT_FALSE(dialog.OkButton()->isEnabled());
    const auto* protocol = dynamic_cast<const CProtocol3270Cfg*>(dialog.WorkingHost().GetProtocolCfg());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->m_eSessionType, HOST_TYPE_3090_CONSOLE);
    EXPECT_EQ(protocol->GetCommCfg()->m_eType, HOST_COMM_ATTACHMATE_ISA);
    EXPECT_EQ(s_nConfigChanged, 0);
}

// Both types go through the generic protocol dialog, so the stored line remains usable. OK is
// enabled as soon as that dialog opens, and COM 6 with 9600 baud is still there after saving under
// the new type.
TEST_F(SessionDialogsTest, TypeChangeWithinAProtocolClassKeepsTheStoredConnection)
{
    AddStored(SerialHost("ES9000", HOST_TYPE_3151_ES9000, 6, true));
    CHostCfg host;
    m_pHosts->GetHost(0, host);
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    EXPECT_EQ(Shown(dialog.TypeList()), "3151 for ES/9000");
    ChooseType(dialog, "Tandem 6530 Emulation");
    bool okAtOpen = false;
    ModalDriver<CGenericProtocolCfgDlg> generic({[&](CGenericProtocolCfgDlg& d) {
        okAtOpen = d.OkButton()->isEnabled();
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    EXPECT_TRUE(okAtOpen);
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, HOST_TYPE_TANDEM_6530);
    const auto* line = dynamic_cast<const CHostCommSerialDirectCfg*>(host.GetCommCfg());
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->m_nComPort, 6u);
    EXPECT_EQ(line->m_nBaudRate, 9600u);
}

TEST_F(SessionDialogsTest, EnablingASessionWhosePortIsTakenUnchecksTheBox)
{
    AddStored(SerialHost("HOLDER", HOST_TYPE_GLASS_TTY, 4, true));
    // This session is not stored. It uses the same COM 4 as HOLDER but is disabled, so the
    // conflict arises only when the box is clicked: the click checks it, the port is found taken,
    // a message appears and the box is unchecked again.
    CHostCfg host = SerialHost("IDLE", HOST_TYPE_GLASS_TTY, 4, false);
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    EXPECT_FALSE(dialog.EnabledCheck()->isChecked());
    BoxAnswerer boxes;
    dialog.EnabledCheck()->click();
    EXPECT_FALSE(dialog.EnabledCheck()->isChecked());
    EXPECT_EQ(boxes.m_texts,
              std::vector<std::string>{"This session cannot be enabled.  Its COM port number is already assigned."});
}

// Unchecking Enabled changes only the dialog. The first pass cancels and COM 5 stays in use; the
// second saves, which frees the port and clears the flag in the caller's session. Both passes can
// share one host because the cancelled dialog did not write to it.
TEST_F(SessionDialogsTest, DisablingASerialSessionReleasesItsPortOnlyWhenSaved)
{
    AddStored(SerialHost("LINE", HOST_TYPE_GLASS_TTY, 5, true));
    ASSERT_EQ(::CommPortCheckUsage(5), USAGE_IN_USE);
    CHostCfg host;
    m_pHosts->GetHost(0, host);
    {
        CSessionAttrDlg dialog(host, false);
        dialog.OnInitDialog();
        dialog.EnabledCheck()->click();
        dialog.reject();
        EXPECT_EQ(::CommPortCheckUsage(5), USAGE_IN_USE);
    }
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    dialog.EnabledCheck()->click();
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_EQ(::CommPortCheckUsage(5), 0u);
    EXPECT_FALSE(host.m_bEnabled);
}

TEST_F(SessionDialogsTest, MissingClassShowsNoneAndIsSavedEmptyAndRadiosWriteTheAccess)
{
    CConfiguredClasses* classes = CConfiguredClasses::GetRegistered();
    ASSERT_NE(classes, nullptr);
    CClassCfg gold;
    gold.m_strName = "Gold";
    classes->AddClass(gold);
    CHostCfg host = SerialHost("LINE", HOST_TYPE_GLASS_TTY, 0, true);
    host.m_strClass = "Silver";
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    EXPECT_EQ(Shown(dialog.ClassList()), "<none>");
    EXPECT_EQ(dialog.ClassList()->count(), 2);
    EXPECT_TRUE(dialog.SharedRadio()->isChecked());
    EXPECT_TRUE(dialog.ScriptUnlimitedRadio()->isChecked());
    dialog.ExclusiveRadio()->click();
    dialog.ScriptNoneRadio()->click();
    ASSERT_TRUE(dialog.OnOK());
    EXPECT_EQ(host.m_strClass, "");
    EXPECT_EQ(host.m_eUserAccess, HOST_ACCESS_EXCLUSIVE);
    EXPECT_EQ(host.m_eScriptAccess, SCRIPT_ACCESS_NONE);
}

// The list has no entry for HOST_TYPE_HMC, so it opens with no selection. The stored type is still
// held in the working copy and survives a press of the properties button.
TEST_F(SessionDialogsTest, StoredTypesOutsideTheListOpenWithNoTypeAndPropertiesDoesNothing)
{
    CHostCfg host = SerialHost("HMC", HOST_TYPE_HMC, 0, true);
    CSessionAttrDlg dialog(host, false);
    dialog.OnInitDialog();
    EXPECT_EQ(Shown(dialog.TypeList()), "");
    EXPECT_TRUE(dialog.PropertiesButton()->isEnabled());
    dialog.OnSessionOptions();   // no dialog opens: a modal one would block here
    EXPECT_EQ(dialog.WorkingHost().GetProtocolCfg()->m_eSessionType, HOST_TYPE_HMC);
}

// Calls the dispatch functions directly, without a session dialog around them. A connection of the
// same kind is loaded into its dialog and updated, a different or missing one starts from
// defaults, and a cancelled dialog returns false and leaves the protocol as it was.
TEST_F(SessionDialogsTest, DispatchPreloadsOnlyTheSameKindAndKeepsUnshownTn3270Fields)
{
    {
        SCOPED_TRACE("tn3270 keeps the fields it does not show");
        CProtocolTN3270Cfg protocol;
        auto tn = std::make_unique<CHostCommTn3270Cfg>();
        tn->m_eType = HOST_COMM_TN3270;
        tn->m_strHostName = "old.example";
        // The connection dialog has no control for these two fields. They get values other than
        // zero and false, so that building a fresh connection object instead of updating the old
        // one would be noticed.
        tn->m_nReserved = 4;
        tn->m_bReserved1 = true;
        protocol.m_pCommCfg = std::move(tn);
        std::string shownHost;
        ModalDriver<CTn3270ConCfg> driver({[&](CTn3270ConCfg& d) {
            shownHost = d.HostEdit()->text().toStdString();
            d.HostEdit()->setText("new.example");
            d.LuEdit()->setText("LU01");
            d.OnOK();
        }});
        EXPECT_TRUE(ConnectConfig(protocol));
        EXPECT_EQ(shownHost, "old.example");
        const auto* comm = dynamic_cast<const CHostCommTn3270Cfg*>(protocol.GetCommCfg());
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->m_strHostName, "new.example");
        EXPECT_EQ(comm->m_strLuName, "LU01");
        EXPECT_EQ(comm->m_nReserved, 4u);
        EXPECT_TRUE(comm->m_bReserved1);
    }
    {
        SCOPED_TRACE("a new telnet connection starts at port 23 with local echo");
        CProtocolVtCfg protocol;
        QComboBox list;
        // Fills the list and preselects telnet. ConnectConfig() is given this list together with a
        // protocol that has no connection yet, so the dialog opens with its defaults.
        InitCboxConnect(&list, HOST_COMM_TELNET_CLIENT);
        std::string port;
        bool echo = false;
        ModalDriver<CTelnetCfgDlg> driver({[&](CTelnetCfgDlg& d) {
            port = d.PortEdit()->text().toStdString();
            echo = d.LocalEchoCheck()->isChecked();
            d.HostEdit()->setText("vax.example");
            d.OnOK();
        }});
        EXPECT_TRUE(ConnectConfig(&list, protocol));
        EXPECT_EQ(port, "23");
        EXPECT_TRUE(echo);
        const auto* comm = dynamic_cast<const CHostCommTelnetClientCfg*>(protocol.GetCommCfg());
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->m_eType, HOST_COMM_TELNET_CLIENT);
        EXPECT_EQ(comm->m_nPort, 23u);
        EXPECT_EQ(comm->m_strHostAddress, "vax.example");
    }
    {
        SCOPED_TRACE("a new PCI adapter starts at slot 0; cancel keeps the old connection");
        // The confirmed dialogs above may have set the marker. It is cleared so that the last
        // check speaks only for the cancelled adapter dialog.
        s_nConfigChanged = 0;
        CHostCfg stored = IsaHost("CONSOLE", HOST_TYPE_3090_CONSOLE);
        QComboBox list;
        InitCboxAdapter(&list, HOST_COMM_ATTACHMATE_PCI);
        // Starting at -1 makes the expected slot 0 proof that the dialog opened, not just the
        // variable's initial value.
        int32_t slot = -1;
        ModalDriver<CAttachmatePciCfgDlg> driver({[&](CAttachmatePciCfgDlg& d) {
            slot = d.m_nPciSlot;
            d.reject();
        }});
        EXPECT_FALSE(AdapterConfig(&list, *stored.GetProtocolCfg()));
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(stored.GetCommCfg()->m_eType, HOST_COMM_ATTACHMATE_ISA);
        EXPECT_EQ(s_nConfigChanged, 0);
    }
}

// Model 5 is shown as model 2, yet saving without touching the radios returns 5: the display
// fallback must not overwrite the stored model. The two console flags, by contrast, are cleared by
// saving. Model 3 has its own radio and is shown as it is.
TEST_F(SessionDialogsTest, VtamShowsModelTwoForModelFiveKeepsItAndClearsTheFlags)
{
    CHostCfg stored = IsaHost("VTAM", HOST_TYPE_VTAM_TERMINAL);
    // This is a reference into stored, not a copy, so the assignments below change the stored
    // session itself. The cast throws if the protocol is of another class.
    auto& protocol = dynamic_cast<CProtocol3270Cfg&>(*stored.GetProtocolCfg());
    protocol.m_nModel = 5;
    protocol.m_bSystemActivityDisplay = true;
    protocol.m_bBeeperConsole = true;
    CVtamTerminalCfgDlg dialog;
    dialog.SetProtocol(protocol);
    dialog.m_nMode = 2;
    dialog.OnInitDialog();
    EXPECT_TRUE(dialog.ModelRadio(2)->isChecked());
    ASSERT_TRUE(dialog.OnOK());
    CProtocol3270Cfg out;
    dialog.GetProtocol(out);
    EXPECT_EQ(out.m_nModel, 5u);
    EXPECT_FALSE(out.m_bSystemActivityDisplay);
    EXPECT_FALSE(out.m_bBeeperConsole);

    CVtamTerminalCfgDlg three;
    protocol.m_nModel = 3;
    three.SetProtocol(protocol);
    three.m_nMode = 2;
    three.OnInitDialog();
    EXPECT_TRUE(three.ModelRadio(3)->isChecked());
    // The ampersand marks the shortcut key in Qt button texts, and text() returns it as part of
    // the string.
    EXPECT_EQ(three.ModelRadio(3)->text().toStdString(), "Model &3 (35 by 80)");
}

// Two modal dialogs are nested again: the TN3270 dialog opens the connection dialog from inside
// its step. OK is off until that inner dialog is confirmed, although the usage already has a
// default selection.
TEST_F(SessionDialogsTest, NewTn3270SessionNeedsItsConnectionAndIsStoredAsType28)
{
    CHostCfg host;
    CSessionAttrDlg dialog(host, true);
    dialog.OnInitDialog();
    ChooseType(dialog, "TN3270E Protocol");
    struct Seen {
        std::string usage;
        bool extended = true, okAtOpen = true, okAfter = false;
    } seen;
    ModalDriver<CTn3270ConCfg> connection({[](CTn3270ConCfg& d) {
        d.HostEdit()->setText("mvs.example");
        d.OnOK();
    }});
    ModalDriver<CSesnTN3270CfgDlg> tn({[&](CSesnTN3270CfgDlg& d) {
        seen.usage = Shown(d.UsageList());
        seen.extended = d.ExtendedCheck()->isChecked();
        seen.okAtOpen = d.OkButton()->isEnabled();
        d.OnSesTn3270Adaptconfg();
        seen.okAfter = d.OkButton()->isEnabled();
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    EXPECT_EQ(seen.usage, "Standard MVS Console");
    EXPECT_FALSE(seen.extended);
    EXPECT_FALSE(seen.okAtOpen);
    EXPECT_TRUE(seen.okAfter);
    dialog.NameEdit()->setText("TN1");
    ASSERT_TRUE(dialog.OnOK());
    const auto* protocol = dynamic_cast<const CProtocolTN3270Cfg*>(host.GetProtocolCfg());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->m_eSessionType, HOST_TYPE_TN3270E);
    EXPECT_EQ(protocol->GetCommCfg()->m_eType, HOST_COMM_TN3270);
}

// Selecting telnet enables the configure button but not OK; only the confirmed telnet dialog does
// that. The protocol chosen in the VT dialog becomes the stored session type, so the list entry
// "VT Protocol" ends up as HOST_TYPE_VT100.
TEST_F(SessionDialogsTest, NewVtSessionOverTelnetTakesTheChosenProtocol)
{
    CHostCfg host;
    CSessionAttrDlg dialog(host, true);
    dialog.OnInitDialog();
    ChooseType(dialog, "VT Protocol");
    std::vector<bool> configure;
    std::vector<bool> ok;
    ModalDriver<CTelnetCfgDlg> telnet({[](CTelnetCfgDlg& d) {
        d.HostEdit()->setText("vax.example");
        d.PortEdit()->setText("2323");
        d.OnOK();
    }});
    ModalDriver<CVtProtocolCfgDlg> vt({[&](CVtProtocolCfgDlg& d) {
        configure.push_back(d.ConfigureButton()->isEnabled());
        Choose(d.ConnectionList(), "Telnet Connection");
        d.OnSelchangeConnection();
        configure.push_back(d.ConfigureButton()->isEnabled());
        ok.push_back(d.OkButton()->isEnabled());
        d.OnConfigure();
        ok.push_back(d.OkButton()->isEnabled());
        // The protocol and the rows are changed after the connection was configured, and the saved
        // result has all of them: VT100, 43 rows and telnet port 2323.
        Choose(d.ProtocolList(), "VT100 Protocol");
        d.Rows43Radio()->click();
        d.OnOK();
    }});
    dialog.OnSessionOptions();
    EXPECT_EQ(configure, (std::vector<bool>{false, true}));
    EXPECT_EQ(ok, (std::vector<bool>{false, true}));
    dialog.NameEdit()->setText("VAX");
    ASSERT_TRUE(dialog.OnOK());
    const auto* protocol = dynamic_cast<const CProtocolVtCfg*>(host.GetProtocolCfg());
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->m_eSessionType, HOST_TYPE_VT100);
    EXPECT_EQ(protocol->m_nRows, 43u);
    const auto* comm = dynamic_cast<const CHostCommTelnetClientCfg*>(protocol->GetCommCfg());
    ASSERT_NE(comm, nullptr);
    EXPECT_EQ(comm->m_eType, HOST_COMM_TELNET_CLIENT);
    EXPECT_EQ(comm->m_nPort, 2323u);
    EXPECT_EQ(comm->m_strHostAddress, "vax.example");
}

// A row count of 30 matches neither radio, so both stay unchecked and saving keeps 30.
// HOST_TYPE_VT has no entry in the protocol list, so the list opens empty and OnOK() refuses until
// a protocol is chosen.
TEST_F(SessionDialogsTest, VtDialogKeepsAnUnlistedRowCountAndRefusesAMissingProtocolWithAStopBox)
{
    CProtocolVtCfg stored;
    stored.m_eSessionType = HOST_TYPE_VT;
    stored.m_nRows = 30;
    CVtProtocolCfgDlg dialog;
    dialog.SetProtocol(stored);
    dialog.m_nMode = 2;
    dialog.OnInitDialog();
    EXPECT_FALSE(dialog.Rows25Radio()->isChecked());
    EXPECT_FALSE(dialog.Rows43Radio()->isChecked());
    EXPECT_EQ(Shown(dialog.ProtocolList()), "");
    {
        BoxAnswerer boxes;
        EXPECT_FALSE(dialog.OnOK());
        EXPECT_EQ(boxes.m_texts, std::vector<std::string>{"Please select a protocol."});
        EXPECT_EQ(boxes.m_icons, std::vector<QMessageBox::Icon>{QMessageBox::Critical});
    }
    Choose(dialog.ProtocolList(), "VT420 Protocol");
    ASSERT_TRUE(dialog.OnOK());
    CProtocolVtCfg out;
    dialog.GetProtocol(out);
    EXPECT_EQ(out.m_nRows, 30u);
    EXPECT_EQ(out.m_eSessionType, HOST_TYPE_VT420);
}

// Neither dialog may replace a stored model 5 that the user did not change. The 3270 dialog leaves
// the model 2 radio unchecked for it, whereas the VTAM dialog checks that radio.
TEST_F(SessionDialogsTest, HiddenModelFiveSurvivesThe3270AndTn3270Dialogs)
{
    CHostCfg stored = IsaHost("CONSOLE", HOST_TYPE_3090_CONSOLE);
    dynamic_cast<CProtocol3270Cfg&>(*stored.GetProtocolCfg()).m_nModel = 5;
    CSesn3270CfgDlg d3270;
    d3270.SetProtocol(*stored.GetProtocolCfg());
    d3270.m_nMode = 2;
    d3270.OnInitDialog();
    EXPECT_FALSE(d3270.ModelRadio(2)->isChecked());
    ASSERT_TRUE(d3270.OnOK());
    EXPECT_EQ(d3270.Protocol().m_nModel, 5u);

    CProtocolTN3270Cfg tn;
    tn.m_nModel = 5;
    tn.m_eSessionType = HOST_TYPE_TN3270E;
    // Language 1 is shown as "English (U.S.)", the same entry as language 2, and saving stores it
    // as 2. Opening and confirming the dialog thus changes this value.
    tn.m_eLanguage = 1;
    CSesnTN3270CfgDlg dtn;
    dtn.SetProtocol(tn);
    dtn.m_nMode = 2;
    dtn.OnInitDialog();
    EXPECT_EQ(Shown(dtn.LanguageList()), "English (U.S.)");
    ASSERT_TRUE(dtn.OnOK());
    EXPECT_EQ(dtn.Protocol().m_nModel, 5u);
    EXPECT_EQ(dtn.Protocol().m_eLanguage, 2u);
}

// Runs the dialog through exec() and its real buttons instead of calling the handlers. Nothing
// calls OnInitDialog() here, so the dialog has to set itself up when it is shown.
TEST_F(SessionDialogsTest, ExecEndsAcceptedOnlyWhenTheSessionWasWrittenBack)
{
    AddStored(SerialHost("LINE", HOST_TYPE_GLASS_TTY, 0, true));
    CHostCfg host;
    m_pHosts->GetHost(0, host);
    {
        SCOPED_TRACE("a type chosen in the list disables OK until its dialog is confirmed; Cancel keeps the session");
        CSessionAttrDlg dialog(host, false);
        bool okAfterType = true;
        ModalDriver<CSessionAttrDlg> driver({[&](CSessionAttrDlg& d) {
            d.NameEdit()->setText("RENAMED");
            const int index = d.TypeList()->findText("HP 2392 Emulation");
            d.TypeList()->setCurrentIndex(index);
            // Qt raises activated() only for a choice made by the user, so it is emitted by hand
            // after the index is set. Without it, the dialog would not react to the new type.
            emit d.TypeList()->activated(index);
            okAfterType = d.OkButton()->isEnabled();
            d.OkButton()->click();   // disabled: nothing happens
            // The button is looked up by its object name "2". findChild() returns null if no such
            // button exists, so this name must stay in step with the dialog.
            d.findChild<QPushButton*>("2")->click();   // Cancel
        }});
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_FALSE(okAfterType);
        // Both the typed name and the selected type were dropped, and the caller's session still
        // has its old values. The second dialog can therefore start from the same host.
        EXPECT_EQ(host.m_strName, "LINE");
        EXPECT_EQ(host.GetProtocolCfg()->m_eSessionType, HOST_TYPE_GLASS_TTY);
    }
    CSessionAttrDlg dialog(host, false);
    ModalDriver<CSessionAttrDlg> driver({[](CSessionAttrDlg& d) {
        d.NameEdit()->setText("RENAMED");
        d.OkButton()->click();
    }});
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(host.m_strName, "RENAMED");
    // The dialog's own m_strName can still be read after exec() has returned and holds the
    // accepted name.
    EXPECT_EQ(dialog.m_strName, "RENAMED");
}

} // namespace
