// The client sheet: the Server Connections page over the running client's
// configuration (menu, sorting, add, duplicate, edit, remove with the tree
// and the key store), the Server Connection dialog's checks, connection
// kinds, serial line and modem chooser over the simulated telephony, and the
// General page's log switch, font list and keyboard layout.
#include "acp/acp_ids.h"
#include "basui/ui/fixed_font.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/editor/client_sheet_pages.h"
#include "client/editor/config_test_support.h"
#include "client/editor/list_menu_test_support.h"
#include "client/editor/kvn_property_sheet.h"
#include "client/editor/log_dialog.h"
#include "client/editor/serial_dlgs.h"
#include "client/editor/server_config_pages.h"
#include "client/editor/server_desc_dlg.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/config_exchange_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/login_prompt_dlg.h"
#include "client/ui/ses_dlg.h"
#include "config/log_cfg.h"
#include "config/serial_cfg.h"
#include "consol/console_settings.h"
#include "consol/key_coding.h"
#include "device/device_modem.h"
#include "log/log_test_dir.h"
#include "platform/key_store.h"
#include "platform/message_queue.h"
#include "platform/thread_id.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The result is complete but not yet owned by a server; pass it to Add or SetConnection. Nothing
// is checked here, so a test can store what the dialog refuses for a new entry, such as the empty
// host in Tcpip("", 1035).
std::unique_ptr<CServerConnection> Tcpip(const std::string& host, uint32_t port)
{
    auto c = std::make_unique<CSvrConTcpIp>();
    c->m_strHost = host;
    c->m_nPort = port;
    return c;
}

// The values go through m_pSerialCfg, which the connection has from its construction on. Port 0
// stands for no port chosen: the serial dialog opened on Serial(0, 9600) shows its port as -1.
std::unique_ptr<CServerConnection> Serial(uint32_t port, uint32_t baud)
{
    auto c = std::make_unique<CSvrConSerial>();
    c->m_pSerialCfg->m_nComPort = port;
    c->m_pSerialCfg->m_nBaudRate = baud;
    return c;
}

// The width of a box's longest item text.
int WidestItemText(const QComboBox& box)
{
    // A box without entries gives 0, and any positive box width then passes a comparison with it.
    // Callers that want to prove something about the width need a filled list.
    int widest = 0;
    for (int i = 0; i < box.count(); ++i)
        widest = std::max(widest, box.fontMetrics().horizontalAdvance(box.itemText(i)));
    return widest;
}

// The enabled state of the menu's entries, by text.
std::vector<std::pair<std::string, bool>> MenuState(const QMenu* menu)
{
    // Separators are skipped, so expected lists hold the commands alone, in menu order. The texts
    // keep the '&' that marks the shortcut letter, and expected values must contain it.
    std::vector<std::pair<std::string, bool>> state;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            state.emplace_back(action->text().toStdString(), action->isEnabled());
    return state;
}

// The fixture holds one configuration that the pages, dialogs and main window of a test all work
// on directly. m_frame stays null unless a test creates the window, and a page takes whatever
// m_frame holds when MakePage runs. Messages meant for the main thread stay in m_ui until the test
// calls Serve, so their effects can be checked before and after delivery.
class ClientSheetTest : public LogDirTest {
protected:
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        // The mark is not part of the fixture object and would keep its value from an earlier
        // test. The tests compare it with plain 0 or 1, so it has to start at 0.
        s_nConfigChanged = 0;
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        fs::create_directories(m_root / "config");
        ASSERT_TRUE(CKvnClientConfig::SetDirectories((m_root / "config").string() + "/"));
        // Messages for the main thread land in a queue the test serves.
        m_ui = kvn::MessageQueue::Create(kvn::ReserveThreadId());
        // The registration must be undone with the same thread id, which is why TearDown asks m_ui
        // for it again instead of keeping a copy.
        RegisterClientThread(KVCLIDEST_APP, m_ui->threadId());
    }

    void TearDown() override
    {
        // The order matters. Unregistering first stops further messages from being directed to the
        // queue, serving it then releases the payloads still waiting, and only after that is it
        // closed. The window is destroyed while m_config still exists, because it was created with
        // the configuration's address. The last round of events lets deferred deletions run before
        // the base fixture ends the log.
        UnregisterClientThread(KVCLIDEST_APP, m_ui->threadId());
        Serve(nullptr);
        m_ui->close(0);
        m_frame.reset();
        QApplication::processEvents();
        LogDirTest::TearDown();
    }

    // Puts a server straight into the configuration, past the dialog and its checks: neither the
    // uniqueness of the name nor the connection's fields are looked at. It leaves s_nConfigChanged
    // at 0, which tests rely on when they expect no change after a cancelled or refused action.
    void Add(const std::string& name, std::unique_ptr<CServerConnection> connection, const std::string& description = {})
    {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = name;
        server->m_strDescription = description;
        server->SetConnection(std::move(connection));
        m_config.AddServer(std::move(server));
    }

    // The pointer is borrowed from the configuration and is null when no server has exactly this
    // name; "Alpha" does not find "alpha". It must not be used after the server has been removed.
    CServerDescriptor* Find(const std::string& name) { return m_config.FindServerByName(name); }

    // Serves the main thread's queue as the application does for the
    // registry's message; everything else is released.
    void Serve(CClientRegistry* registry)
    {
        // The message carries a heap-allocated string in wParam that belongs to whoever takes the
        // message. Here it passes into a unique_ptr and on to the registry; on the other branch
        // ReleaseAcpPayload disposes of it. Each message must take exactly one of the two ways, or
        // the string leaks or is freed twice.
        m_ui->runUntilIdle([&](const kvn::Message& m) {
            if (m.id == ACP_CLIAPP_REGDELETESERVER && registry) {
                ++m_regDeletes;
                registry->RegDeleteServer(std::unique_ptr<std::string>(reinterpret_cast<std::string*>(m.wParam)));
            } else {
                CKvnClientMainframe::ReleaseAcpPayload(m.id, m.wParam);
            }
        });
    }

    std::unique_ptr<CServerDescPropertyPage> MakePage()
    {
        // EnsureInit fills the list although the page is neither shown nor part of a sheet. The
        // page keeps a reference to m_config and the plain frame pointer, so it has to be gone
        // before either of them.
        auto page = std::make_unique<CServerDescPropertyPage>(m_config, m_frame.get());
        page->EnsureInit();
        return page;
    }

    // Runs a menu command on the row of the name ("" for none).
    static void Command(CServerDescPropertyPage& page, const std::string& name, int id)
    {
        // PrepareActionMenu fixes the row that OnCommand then acts on, so the two calls belong
        // together and in this order. Commands that open a dialog or a message box return only
        // when it is closed; the ModalDriver or BoxAnswerer that answers it must therefore exist
        // before this call.
        page.PrepareActionMenu(name.empty() ? -1 : page.FindRow(name));
        page.OnCommand(id);
    }

    // The file is read anew on each call, so the result contains what has been written up to that
    // moment and is not limited to the latest action.
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Declared before m_frame and therefore destroyed after it, in case a test ends with the
    // window still alive.
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    std::shared_ptr<kvn::MessageQueue> m_ui;
    int m_regDeletes = 0;
};

// ---------------------------------------------------------------------------
// Server Connections page

TEST_F(ClientSheetTest, EmptyConfigurationOffersOnlyAdd)
{
    auto page = MakePage();
    EXPECT_TRUE(page->ShownRows().empty());
    const auto expected = std::vector<std::pair<std::string, bool>>{
        {"&Add...", true}, {"&Duplicate...", false}, {"&Remove", false}, {"&Properties...", false}};
    // Row -1 stands for a click that hit no row, the same value Command passes for an empty name.
    EXPECT_EQ(MenuState(page->PrepareActionMenu(-1)), expected);
    // A row command without a row does nothing.
    page->OnCommand(CConfigListPage::ID_PM_DELETE);
    EXPECT_EQ(s_nConfigChanged, 0);
}

// The client sheet opens wide enough for every column of its first page:
// a long description shows whole without widening it by hand.
TEST_F(ClientSheetTest, TheSheetOpensWideEnoughForEveryColumnOfItsFirstPage)
{
    Add("ALPHA", Tcpip("alpha.example.com", 1035),
        "The KORVANE server of the night shift in the second machine room");
    // The real sheet with its real pages is needed here, since the width under test comes from the
    // sheet and not from a page standing alone as in MakePage.
    CKvnPropertySheet sheet(CKvnPropertySheet::IDS_CLIENT_CAPTION, nullptr, 0);
    AddClientConfigPages(sheet, m_config, m_frame.get());
    sheet.show();
    // Layout and resizing happen while events are processed; widths read before this would be
    // those of a sheet not yet laid out.
    QApplication::processEvents();
    auto* list = sheet.GetPage(0)->findChild<QTreeWidget*>();
    ASSERT_NE(list, nullptr);
    int columns = 0;
    for (int c = 0; c < list->columnCount(); ++c)
        columns += list->columnWidth(c);
    // The viewport is the area inside the list's frame and beside its scroll bar. If it is at
    // least as wide as all columns together, no column is cut off and nothing has to be scrolled
    // sideways.
    EXPECT_GE(list->viewport()->width(), columns);
    sheet.hide();
}

TEST_F(ClientSheetTest, RightClickBelowTheLastRowGreysTheRowCommands)
{
    Add("alpha", std::make_unique<CSvrConIpc>());
    auto page = MakePage();
    page->resize(640, 300);
    QTreeWidget* list = page->List();
    ListMenuDriver menus(list);
    // The rectangle is in viewport coordinates, the same system as the points clicked below and
    // independent of where the window stands.
    const QRect row = list->visualItemRect(list->topLevelItem(0));
    // Right of the last column (the columns take 400 pixels), on the row,
    // and below the last row, by the right button through the window.
    ASSERT_GT(list->viewport()->width(), 500);
    const ListMenuSeen onRow = menus.RightClickAt(QPoint(500, row.center().y()), 0);
    // The list has a single row, so three row heights below its bottom edge is empty space. With a
    // row 20 pixels high ending at y = 19, the click lands at y = 79.
    const ListMenuSeen below = menus.RightClickAt(QPoint(5, row.bottom() + 3 * row.height()), 0);
    ASSERT_EQ(onRow.entries.size(), 4u);
    // Entry 0 is Add, which needs no row and is enabled in both menus. Entries 1 to 3 are the
    // commands that act on a row, so they are the ones that tell a hit from a miss.
    EXPECT_TRUE(onRow.entries[1].second && onRow.entries[2].second && onRow.entries[3].second)
        << "a click anywhere on the row finds it";
    EXPECT_EQ(below.entries, (std::vector<std::pair<std::string, bool>>{
                                 {"&Add...", true}, {"&Duplicate...", false}, {"&Remove", false}, {"&Properties...", false}}));
}

TEST_F(ClientSheetTest, RowsSortedByNameAndAHeaderClickSortsUntilTheListIsRebuilt)
{
    Add("beta", Tcpip("h", 2000), "a first");
    Add("Alpha", std::make_unique<CSvrConIpc>(), "zulu");
    Add("alpha", Serial(2, 9600), "mike");
    Add("delta", std::make_unique<CSvrConModem>(), "");
    // The base class is used on purpose as a connection of none of the four kinds; its row has to
    // appear with an empty kind text instead of being dropped.
    Add("gamma", std::make_unique<CServerConnection>(), "kilo");
    auto page = MakePage();
    // Names are ordered without regard to case, and names equal in that sense keep the order of
    // the configuration. "Alpha" comes before "alpha" here because it was added first; in the add
    // test below it is the other way round.
    EXPECT_EQ(page->ShownRows(), (Rows{{"Alpha", "Local", "zulu"},
                                       {"alpha", "Serial", "mike"},
                                       {"beta", "TCP/IP", "a first"},
                                       {"delta", "Modem", ""},
                                       {"gamma", "", "kilo"}}));
    // Emitting the header's signal stands in for a click on the third column, the description. The
    // empty text sorts first (delta), then "a first" (beta), "kilo", "mike" and finally "zulu"
    // (Alpha).
    page->List()->header()->sectionClicked(2);
    EXPECT_EQ(page->ShownRows()[0][0], "delta");
    EXPECT_EQ(page->ShownRows()[1][0], "beta");
    EXPECT_EQ(page->ShownRows()[4][0], "Alpha");

    // Editing rebuilds the list: back in name order.
    ModalDriver<CServerDescDlg> driver({[](CServerDescDlg& d) { d.OnOK(); }});
    // The edit changes no field, and its OK alone is enough to have the list rebuilt. The order
    // chosen by the header click is not carried over.
    Command(*page, "beta", CConfigListPage::ID_PM_EDIT);
    EXPECT_EQ(page->ShownRows()[0][0], "Alpha");
    EXPECT_EQ(page->ShownRows()[4][0], "gamma");
}

TEST_F(ClientSheetTest, AddAppendsOnOkAndNothingOnCancel)
{
    Add("alpha", std::make_unique<CSvrConIpc>());
    auto page = MakePage();
    {
        ModalDriver<CServerDescDlg> driver({[](CServerDescDlg& d) {
            // A new entry starts with the local connection kind, so it can be confirmed with
            // nothing but a name.
            EXPECT_EQ(d.GetConnectionType(), static_cast<uint32_t>(CServerDescDlg::COMM_LOCAL));
            d.NameEdit()->setText("Alpha");
            d.reject();
        }});
        Command(*page, "", CConfigListPage::ID_PM_ADD);
    }
    // The descriptor of a new entry lives outside the configuration until OK. On cancel it is
    // simply dropped, and both the list of servers and the change mark stay as they were.
    EXPECT_EQ(m_config.GetServerCount(), 1);
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        // A name differing only in case is another server.
        BoxAnswerer boxes;
        ModalDriver<CServerDescDlg> driver({[](CServerDescDlg& d) {
            d.NameEdit()->setText("Alpha");
            d.DescriptionEdit()->setText("upper case");
            EXPECT_TRUE(d.OnOK());
        }});
        Command(*page, "", CConfigListPage::ID_PM_ADD);
        // Uniqueness is judged on the exact spelling, although the list sorts without regard to
        // case. "Alpha" beside "alpha" must therefore raise no message.
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    ASSERT_NE(Find("Alpha"), nullptr);
    EXPECT_EQ(Find("Alpha")->GetConnection()->GetType(), static_cast<uint32_t>(SVRCON_IPC));
    // The configuration keeps servers in the order they were added; sorting belongs to the page's
    // list alone. Anything that walks GetServers sees the new server last.
    EXPECT_EQ(m_config.GetServers().back()->GetName(), "Alpha") << "appended";
    EXPECT_EQ(s_nConfigChanged, 1);
    EXPECT_EQ(page->ShownRows(), (Rows{{"alpha", "Local", ""}, {"Alpha", "Local", "upper case"}}));
}

TEST_F(ClientSheetTest, DuplicateIsRefusedUntilRenamedAndASerialCopyHasDefaultLineSettings)
{
    Add("beta", Tcpip("host.example", 2000), "the beta");
    // The switch is set on the original so that the copy's cleared check box, and the stored 0
    // further down, show that duplicating resets it and does not just find it unset.
    Find("beta")->m_nEnableAutoConnect = 1;
    Find("beta")->m_nEnableAutoLogon = 1;
    Add("line", Serial(3, 9600));
    auto page = MakePage();
    BoxAnswerer boxes;
    ModalDriver<CServerDescDlg> driver({
        [](CServerDescDlg& d) {
            EXPECT_EQ(d.NameEdit()->text(), "beta");
            EXPECT_TRUE(d.NameEdit()->isEnabled());
            EXPECT_EQ(d.HostEdit()->text(), "host.example");
            EXPECT_EQ(d.PortEdit()->text(), "2000");
            EXPECT_EQ(d.DescriptionEdit()->text(), "the beta");
            EXPECT_FALSE(d.findChild<QCheckBox*>("1139")->isChecked()) << "auto connect cleared";
            // The copy opens with the original's name, which is taken, so OK is refused for as
            // long as the name stands. A refusal leaves the dialog open with its fields; two tries
            // give two identical messages, and the third, with a new name, goes through.
            EXPECT_FALSE(d.OnOK());
            EXPECT_FALSE(d.OnOK());
            d.NameEdit()->setText("beta2");
            EXPECT_TRUE(d.OnOK());
        },
        [](CServerDescDlg& d) {
            d.NameEdit()->setText("line2");
            EXPECT_TRUE(d.OnOK());
        },
    });
    Command(*page, "beta", CConfigListPage::ID_PM_COPY);
    // The driver's steps are used up in order, one for each dialog opened: the first served the
    // copy of "beta", the second serves this one. Swapping the commands would need the steps
    // swapped too.
    Command(*page, "line", CConfigListPage::ID_PM_COPY);
    const std::string duplicate = "Server \"beta\" already exists.  Please enter a unique server name.";
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{duplicate, duplicate}));
    EXPECT_EQ(boxes.m_icons[0], QMessageBox::Warning);

    const auto* copy = dynamic_cast<const CSvrConTcpIp*>(Find("beta2")->GetConnection());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->m_strHost, "host.example");
    EXPECT_EQ(copy->m_nPort, 2000u);
    EXPECT_EQ(Find("beta2")->m_nEnableAutoConnect, 0u);
    // Each descriptor owns its connection. Were the object shared between copy and original, an
    // edit of one would show in the other.
    EXPECT_NE(Find("beta2")->GetConnection(), Find("beta")->GetConnection());

    const auto* line = dynamic_cast<const CSvrConSerial*>(Find("line2")->GetConnection());
    ASSERT_NE(line, nullptr);
    // Expected values come from a default-constructed object and not from literals, so the test
    // stays valid when the defaults change. The host and port of a TCP/IP server are copied, while
    // the line settings of a serial one start afresh.
    const CSerialCfg defaults;
    EXPECT_EQ(line->m_pSerialCfg->m_nComPort, defaults.m_nComPort);
    EXPECT_EQ(line->m_pSerialCfg->m_nBaudRate, defaults.m_nBaudRate);
    EXPECT_EQ(dynamic_cast<const CSvrConSerial*>(Find("line")->GetConnection())->m_pSerialCfg->m_nBaudRate, 9600u);
}

TEST_F(ClientSheetTest, EditKeepsTheNameAcceptsAnEmptyHostAndReplacesTheConnection)
{
    Add("beta", Tcpip("host.example", 2000));
    auto page = MakePage();
    BoxAnswerer boxes;
    ModalDriver<CServerDescDlg> driver({
        [](CServerDescDlg& d) {
            // The name is what the page finds a server by, and edit mode does not let it change; a
            // different name needs a duplicate.
            EXPECT_FALSE(d.NameEdit()->isEnabled());
            // A new entry with the TCP/IP kind would be refused with an empty host. For an
            // existing entry the check does not apply, and the empty text is stored.
            d.HostEdit()->clear();
            d.findChild<QCheckBox*>("1137")->click(); // auto logon
            EXPECT_TRUE(d.OnOK());
        },
        [](CServerDescDlg& d) {
            EXPECT_EQ(d.HostEdit()->text(), "");
            // Radio ids are 0 local, 1 TCP/IP, 2 modem and 3 serial. Choosing one switches the
            // fields of the other kinds off, so the host becomes disabled while the button for the
            // serial settings, named "1330", becomes available.
            d.Radios()->button(3)->click();
            EXPECT_FALSE(d.HostEdit()->isEnabled());
            EXPECT_TRUE(d.findChild<QPushButton*>("1330")->isEnabled());
            EXPECT_TRUE(d.OnOK());
        },
    });
    Command(*page, "beta", CConfigListPage::ID_PM_EDIT);
    EXPECT_TRUE(boxes.m_texts.empty());
    const auto* tcpip = dynamic_cast<const CSvrConTcpIp*>(Find("beta")->GetConnection());
    ASSERT_NE(tcpip, nullptr);
    EXPECT_EQ(tcpip->m_strHost, "");
    // The one check box for automatic logon sets two fields of the descriptor, and both have to
    // follow it.
    EXPECT_EQ(Find("beta")->m_nEnableAutoLogon, 1u);
    EXPECT_EQ(Find("beta")->m_nRegAutoLogin, 1u);

    Command(*page, "beta", CConfigListPage::ID_PM_EDIT);
    // The connection is fetched again because OK with another kind puts a new object in place of
    // the old one. The pointer tcpip from above must not be used from here on.
    const CServerConnection* after = Find("beta")->GetConnection();
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->GetType(), static_cast<uint32_t>(SVRCON_SERIAL));
    EXPECT_EQ(dynamic_cast<const CSvrConTcpIp*>(after), nullptr) << "the host and port are gone";
    EXPECT_EQ(page->ShownRows(), (Rows{{"beta", "Serial", ""}}));
    // Two dialogs have been confirmed and the mark still reads 1, so it cannot be taken for a
    // count of edits.
    EXPECT_EQ(s_nConfigChanged, 1);
}

TEST_F(ClientSheetTest, ALinkedServerCannotBeRemoved)
{
    struct Case {
        const char* name;
        void (*set)(CServerDescriptor&);
    };
    // Each case sets just one of the conditions, so that each is shown to block the removal by
    // itself. They are plain functions without captures, which lets them fit the function pointer
    // in Case.
    const Case cases[] = {
        {"busy", [](CServerDescriptor& s) { s.m_bBusy = true; }},
        {"connected", [](CServerDescriptor& s) { s.m_bConnected = true; }},
        {"logged on", [](CServerDescriptor& s) { s.m_nConnectState = SVRSTATE_LOGGEDON; }},
        {"dial-back", [](CServerDescriptor& s) { s.m_nConnectState = SVRSTATE_DIALBACK; }},
        {"bound", [](CServerDescriptor& s) {
             // The binding holds only a plain pointer to the handler, and the server stays in
             // m_config after this function returns. Being static, the handler is still there for
             // as long as the binding is.
             static CRecordingHandler handler;
             s.m_pConnectBind = std::make_shared<CServerConnectBind>();
             s.m_pConnectBind->m_pServer = &s;
             s.m_pConnectBind->m_pHandler = &handler;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Add(c.name, std::make_unique<CSvrConIpc>());
        c.set(*Find(c.name));
        auto page = MakePage();
        // Yes is prepared as the answer although no question should come. If the page did ask for
        // confirmation, the removal would go through and the check that the server is still there
        // would fail.
        BoxAnswerer boxes({QMessageBox::Yes});
        Command(*page, c.name, CConfigListPage::ID_PM_DELETE);
        EXPECT_EQ(boxes.m_texts,
                  (std::vector<std::string>{std::string("Server ") + c.name + " is currently in use and cannot be removed."}));
        EXPECT_NE(Find(c.name), nullptr);
    }
    // A server whose logon prompt is open.
    m_frame = std::make_unique<CKvnClientMainframe>();
    ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
    Add("prompted", std::make_unique<CSvrConIpc>());
    auto* prompt = new CLoginPromptDlg(m_frame.get(), 0, nullptr, "prompted", 18, "");
    ASSERT_TRUE(m_frame->AddLoginPromptDlg(prompt));
    {
        auto page = MakePage();
        BoxAnswerer boxes({QMessageBox::Yes});
        Command(*page, "prompted", CConfigListPage::ID_PM_DELETE);
        EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{"Server prompted is currently in use and cannot be removed."}));
        EXPECT_NE(Find("prompted"), nullptr);
    }
    // The window took charge of the prompt in AddLoginPromptDlg, so the prompt goes through it and
    // is not deleted by the test. The page that used the window is already gone, and processing
    // events lets a deferred deletion finish.
    m_frame->DestroyLoginPromptDlg(prompt);
    QApplication::processEvents();
    EXPECT_EQ(s_nConfigChanged, 0);
    // Empties the queue through the same path the application's messages take, so that no payload
    // is left behind.
    Serve(nullptr);
    EXPECT_EQ(m_regDeletes, 0);
}

TEST_F(ClientSheetTest, RemovalSurvivesACancelledSheetWhileTheFileKeepsTheServerUntilTheNextOk)
{
    Add("alpha", Tcpip("a", 1035));
    Add("beta", Tcpip("b", 1035));
    // The file is first written with both servers. Without that starting state, the later check
    // that it still contains beta would have nothing to compare with.
    const std::string file = CKvnClientConfig::GetConfigFilePath();
    ASSERT_TRUE(kvn::SaveClientConfigFile(file, m_config).ok());

    const std::string keys = (m_root / "keys").string();
    fs::create_directories(keys + "/user");
    ::chmod(keys.c_str(), 0700);
    ::chmod((keys + "/user").c_str(), 0700);
    kvn::KeyStore store(keys + "/machine", keys + "/user");
    CClientRegistry registry(store);
    ClientWindowRect rect;
    ASSERT_EQ(registry.Init(m_config, rect), 0);
    for (const char* name : {"alpha", "beta"}) {
        Find(name)->m_strUserId = "OPER";
        ASSERT_EQ(registry.RegSetServer(*Find(name)), 0);
    }
    // Removing a server concerns two places, its entry in the configuration and this key below the
    // user root. The key is checked before the removal, since its absence afterwards proves
    // something only if it was there.
    const std::string betaKey = std::string(CClientRegistry::kRootKey) + "\\Servers and Sessions\\beta";
    ASSERT_TRUE(store.KeyExists(kvn::KeyRoot::User, betaKey));

    // The window is created after both servers were added, so its tree starts with both. The check
    // for beta makes sure that its later absence is the work of the removal.
    m_frame = std::make_unique<CKvnClientMainframe>();
    ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
    m_frame->show();
    ASSERT_NE(m_frame->SessionsBar()->GetItemByName(nullptr, "beta"), nullptr);

    // Runs while the sheet is open. OnCommand returns only after the question about the removal
    // has been answered, and then the sheet is cancelled. A failed assertion leaves just this
    // function, not the test, and would leave the sheet unanswered by it.
    auto removeBeta = [](CKvnPropertySheet& sheet) {
        auto* page = dynamic_cast<CServerDescPropertyPage*>(sheet.GetPage(0));
        ASSERT_NE(page, nullptr);
        page->PrepareActionMenu(page->FindRow("beta"));
        page->OnCommand(CConfigListPage::ID_PM_DELETE);
        sheet.reject();
    };
    {
        // Steps are listed in the order the windows appear. The removal question comes up while
        // the first step is still running, and the question about dropping changes follows from
        // the cancel. All three must be seen, with no window beyond them.
        ExchangeDriver driver({Sheet(removeBeta),
                               Answer(QMessageBox::Yes),  // remove beta?
                               Answer(QMessageBox::Yes)}); // drop the changes?
        m_frame->OnConfigurationClient();
        EXPECT_EQ(driver.m_unexpected, 0);
        ASSERT_EQ(driver.m_seen.size(), 3u);
        EXPECT_EQ(driver.m_seen[1],
                  "Are you sure you want to delete the server connection named beta from the configuration?");
    }
    // The page works on the running configuration, so the confirmed removal holds even though the
    // sheet was cancelled. The window's tree has lost the entry at once, without being rebuilt by
    // the test.
    EXPECT_EQ(Find("beta"), nullptr);
    EXPECT_NE(Find("alpha"), nullptr);
    EXPECT_EQ(m_frame->SessionsBar()->GetItemByName(nullptr, "beta"), nullptr);
    EXPECT_NE(m_frame->SessionsBar()->GetItemByName(nullptr, "alpha"), nullptr);
    // The page does not touch the key store itself; it leaves a message for the main thread. Only
    // serving the queue deletes the key, which is why this comes before the key is checked.
    Serve(&registry);
    EXPECT_EQ(m_regDeletes, 1);
    EXPECT_FALSE(store.KeyExists(kvn::KeyRoot::User, betaKey));
    {
        kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(file);
        ASSERT_NE(load.config, nullptr);
        EXPECT_NE(load.config->FindServerByName("beta"), nullptr) << "kvclient.dat changes only with OK";
    }

    // The next OK writes the file without it.
    {
        // The second sheet changes nothing itself. Its OK writes the whole running configuration,
        // which already lacks beta, so the file catches up with the earlier removal.
        ExchangeDriver driver({Sheet([](CKvnPropertySheet& sheet) { sheet.accept(); }), Answer(QMessageBox::Yes)});
        m_frame->OnConfigurationClient();
        EXPECT_EQ(driver.m_unexpected, 0);
    }
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(file);
    ASSERT_NE(load.config, nullptr);
    EXPECT_EQ(load.config->FindServerByName("beta"), nullptr);
    EXPECT_NE(load.config->FindServerByName("alpha"), nullptr);
}

// ---------------------------------------------------------------------------
// Server Connection dialog

class ServerDescDlgTest : public ClientSheetTest {
protected:
    // A new-entry dialog on a local connection, shown.
    std::unique_ptr<CServerDescDlg> Open(CServerDescriptor& server, uint32_t mode = CServerDescDlg::MODE_NEW)
    {
        // Configuration, server and mode are set before the dialog is shown. It is shown without
        // running a loop of its own, so the tests call OnOK or reject directly. The dialog writes
        // to the caller's descriptor and does not own it; the tests declare the descriptor first
        // so that it lives longer.
        auto d = std::make_unique<CServerDescDlg>();
        d->SetConfig(&m_config);
        d->SetServer(&server);
        d->SetMode(mode);
        d->show();
        return d;
    }
};

TEST_F(ServerDescDlgTest, NewEntryChecksInTheirOrder)
{
    Add("alpha", std::make_unique<CSvrConIpc>());
    struct Case {
        const char* what;
        int radio; // 0 local, 1 TCP/IP, 2 modem, 3 serial
        const char* name;
        const char* host;
        const char* modem;
        const char* port;
        const char* message; // nullptr: accepted
    };
    // The port is checked before the name and the host, and for each kind, even where it is not
    // used: 1034 is refused on a local connection too. The limits themselves are allowed, so 1035
    // and 32767 pass while 1034 and 32768 do not. A text that is no number gets its own message.
    const Case cases[] = {
        {"case differs", 0, "Alpha", "", "", "1035", nullptr},
        {"exact name", 0, "alpha", "", "", "1035", "Server \"alpha\" already exists.  Please enter a unique server name."},
        {"blank name", 0, "", "", "", "1035", "The name field cannot be blank.  Please enter a unique server name."},
        {"blank host", 1, "new", "", "", "1035", "The IP address field cannot be blank."},
        {"host given", 1, "new", "h", "", "32767", nullptr},
        {"blank modem", 2, "new", "", "", "1035", "The modem name field cannot be blank."},
        {"modem given", 2, "new", "", "Client Modem", "1035", nullptr},
        {"port below", 0, "new", "", "", "1034", "Please enter an integer between 1035 and 32767."},
        {"port above", 1, "new", "h", "", "32768", "Please enter an integer between 1035 and 32767."},
        {"port checked first", 1, "alpha", "", "", "1034", "Please enter an integer between 1035 and 32767."},
        {"port not a number", 3, "new", "", "", "x", "Please enter an integer."},
        {"port lowest on serial", 3, "new", "", "", "1035", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a fresh descriptor, since an accepted one has been written to. The dialog
        // does not add it to the configuration, so "new" can be accepted several times while
        // "alpha" remains the only name taken.
        CServerDescriptor server;
        server.SetConnection(std::make_unique<CSvrConIpc>());
        auto d = Open(server);
        // The kind is chosen before the texts are set, as a user would do it. Setting text from
        // code also works on a disabled field, so each case can fill all of them whatever the
        // kind.
        d->Radios()->button(c.radio)->click();
        d->NameEdit()->setText(c.name);
        d->HostEdit()->setText(c.host);
        d->ModemNameEdit()->setText(c.modem);
        d->PortEdit()->setText(c.port);
        BoxAnswerer boxes;
        const bool ok = d->OnOK();
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{c.message}));
            // The checks come before anything is written. After a refusal the descriptor still has
            // its empty name and its local connection, even if another kind was chosen in the
            // dialog.
            EXPECT_EQ(server.m_strName, "") << "nothing written";
            EXPECT_EQ(server.GetConnection()->GetType(), static_cast<uint32_t>(SVRCON_IPC));
        } else {
            EXPECT_TRUE(boxes.m_texts.empty());
            EXPECT_EQ(server.m_strName, c.name);
        }
    }
    // The port's range holds for an existing entry too; its blank host does not matter.
    CServerDescriptor& alpha = *Find("alpha");
    alpha.SetConnection(Tcpip("", 1035));
    auto d = Open(alpha, CServerDescDlg::MODE_EDIT);
    d->PortEdit()->setText("32768");
    BoxAnswerer boxes;
    EXPECT_FALSE(d->OnOK());
    d->PortEdit()->setText("32767");
    EXPECT_TRUE(d->OnOK());
    EXPECT_EQ(dynamic_cast<const CSvrConTcpIp*>(alpha.GetConnection())->m_nPort, 32767u);
    // The single message belongs to the try with 32768. The name "alpha", which the configuration
    // contains, raises none because the entry is being edited, and neither does the blank host.
    EXPECT_EQ(boxes.m_texts.size(), 1u);
}

TEST_F(ServerDescDlgTest, ConnectionKindsOpenAndSaveWithTheirFields)
{
    CServerDescriptor modem;
    auto m = std::make_unique<CSvrConModem>();
    m->m_strModemName = "Client Modem";
    m->m_strPhoneNumber = "200";
    modem.SetConnection(std::move(m));
    modem.m_strName = "dial";
    auto d = Open(modem, CServerDescDlg::MODE_EDIT);
    EXPECT_EQ(d->Radios()->checkedId(), 2);
    EXPECT_EQ(d->ModemNameEdit()->text(), "Client Modem");
    EXPECT_EQ(d->PhoneEdit()->text(), "200");
    // The test gave the modem connection no port; the field still shows a value that passes the
    // range check, so the dialog can be confirmed without touching it.
    EXPECT_EQ(d->PortEdit()->text(), "1035");
    EXPECT_TRUE(d->PhoneEdit()->isEnabled());
    EXPECT_FALSE(d->HostEdit()->isEnabled());
    EXPECT_FALSE(d->findChild<QPushButton*>("1330")->isEnabled());
    d->PhoneEdit()->setText("300");
    ASSERT_TRUE(d->OnOK());
    // The connection is read from the descriptor again after OK, because the object set before may
    // have been replaced. The modem's name was not edited and has to survive beside the new phone
    // number.
    const auto* saved = dynamic_cast<const CSvrConModem*>(modem.GetConnection());
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->m_strPhoneNumber, "300");
    EXPECT_EQ(saved->m_strModemName, "Client Modem");

    // The spin steps the port from the stored or typed value.
    CServerDescriptor tcpip;
    tcpip.m_strName = "net";
    tcpip.SetConnection(Tcpip("h", 1040));
    auto t = Open(tcpip, CServerDescDlg::MODE_EDIT);
    auto* spin = t->findChild<QSpinBox*>("1326");
    ASSERT_NE(spin, nullptr);
    spin->stepBy(1);
    EXPECT_EQ(t->PortEdit()->text(), "1041");
    t->PortEdit()->setText("2000");
    // setText does not emit textEdited; Qt does so only for typing by the user. The signal is sent
    // by hand so that the spin box takes over 2000. The step down then gives 1999 and not 1040,
    // which it would reach from its previous 1041.
    emit t->PortEdit()->textEdited("2000");
    spin->stepBy(-1);
    EXPECT_EQ(t->PortEdit()->text(), "1999");
    ASSERT_TRUE(t->OnOK());
    EXPECT_EQ(dynamic_cast<const CSvrConTcpIp*>(tcpip.GetConnection())->m_nPort, 1999u);

    // A connection of none of the four kinds: no radio button, saved local.
    CServerDescriptor odd;
    odd.m_strName = "odd";
    odd.SetConnection(std::make_unique<CServerConnection>());
    auto o = Open(odd, CServerDescDlg::MODE_EDIT);
    // An id of -1 means that no button of the group is checked. The fields of all kinds are off in
    // that state, and OK still succeeds, replacing the unknown connection with a local one.
    EXPECT_EQ(o->Radios()->checkedId(), -1);
    EXPECT_FALSE(o->HostEdit()->isEnabled());
    EXPECT_FALSE(o->PhoneEdit()->isEnabled());
    ASSERT_TRUE(o->OnOK());
    EXPECT_EQ(odd.GetConnection()->GetType(), static_cast<uint32_t>(SVRCON_IPC));
}

TEST_F(ServerDescDlgTest, SerialPropertiesChangeOnlyThroughTheirOkWhichMarksTheConfiguration)
{
    Add("line", Serial(0, 9600));
    CServerDescriptor& server = *Find("line");
    auto d = Open(server, CServerDescDlg::MODE_EDIT);
    // Gives a driver step that picks the first port and the given rate. A port is chosen each time
    // because the line starts with none. The returned function keeps only the pointer, so the
    // argument must outlive it, as a string literal does.
    auto chooseBaud = [](const char* baud) {
        return [baud](CSerialDirectCfgDlg& s) {
            s.PortList()->setCurrentIndex(0);
            s.BaudList()->setCurrentIndex(s.BaudList()->findText(baud));
            EXPECT_TRUE(s.OnOK());
        };
    };
    {
        ModalDriver<CSerialDirectCfgDlg> driver({[](CSerialDirectCfgDlg& s) {
            EXPECT_EQ(s.m_nPort, -1) << "no port chosen";
            // The dialog starts from the stored rate. The change made to it before the cancel must
            // reach neither the working line nor the mark.
            EXPECT_EQ(s.m_nBaudRate, 9600);
            s.BaudList()->setCurrentIndex(s.BaudList()->findText("19200"));
            s.reject();
        }});
        d->findChild<QPushButton*>("1330")->click();
    }
    // The working line is the server dialog's own copy of the serial settings. Values travel in
    // two steps, from the serial dialog's OK into this copy and from the server dialog's OK into
    // the descriptor.
    EXPECT_EQ(d->GetWorkingLine().m_nBaudRate, 9600u);
    EXPECT_EQ(s_nConfigChanged, 0);
    {
        ModalDriver<CSerialDirectCfgDlg> driver({chooseBaud("19200")});
        d->findChild<QPushButton*>("1330")->click();
    }
    EXPECT_EQ(d->GetWorkingLine().m_nBaudRate, 19200u);
    EXPECT_EQ(s_nConfigChanged, 1) << "marked although the dialog may still be cancelled";
    d->reject();
    // The descriptor was never written: rejecting the server dialog throws the working line with
    // its 19200 away. Only the change mark remains from the attempt.
    EXPECT_EQ(dynamic_cast<const CSvrConSerial*>(server.GetConnection())->m_pSerialCfg->m_nBaudRate, 9600u);

    auto again = Open(server, CServerDescDlg::MODE_EDIT);
    {
        ModalDriver<CSerialDirectCfgDlg> driver({chooseBaud("2400")});
        again->findChild<QPushButton*>("1330")->click();
    }
    ASSERT_TRUE(again->OnOK());
    const CSerialCfg& line = *dynamic_cast<const CSvrConSerial*>(server.GetConnection())->m_pSerialCfg;
    EXPECT_EQ(line.m_nBaudRate, 2400u);
    // Picking the first list entry stored a port number other than 0, so the list's index is not
    // the number stored. With 0 the line would still count as having no port.
    EXPECT_NE(line.m_nComPort, 0u);
}

// The modem chooser over the simulated telephony layer.
class ModemButtonTest : public ServerDescDlgTest {
protected:
    // Adds a folder of its own for the simulated lines, so that no modem exists unless the test
    // defines one. The base fixture goes first because this folder and the log handed to the
    // library depend on it.
    void SetUp() override
    {
        ServerDescDlgTest::SetUp();
        fs::create_directories(m_root / "lines");
        ::setenv("KVN_TELSIM_DIR", (m_root / "lines").c_str(), 1);
        CDeviceModem::SetLibraryFolder(KVN_PLUGIN_DIR);
        // A library bound by an earlier test writes to this test's log.
        if (CDeviceModem::IsLibraryBound())
            CDeviceModem::Fn().ModemSetLog(s_pLogFile);
    }
    void TearDown() override
    {
        // The client ends the telephony layer at exit; each test here ends
        // it, and the library lets go of the log that ends with the test.
        CDeviceModem::Shutdown();
        // Without this the library, which stays loaded for the process, would keep a pointer to a
        // log that the base fixture is about to end. The next modem test hands it the new log in
        // SetUp.
        if (CDeviceModem::IsLibraryBound())
            CDeviceModem::Fn().ModemSetLog(nullptr);
        // The folder and the environment variable belong to the whole process and are reset, so
        // that tests of other fixtures do not find them set.
        CDeviceModem::SetLibraryFolder("");
        ::unsetenv("KVN_TELSIM_DIR");
        ServerDescDlgTest::TearDown();
    }
    // Replaces the whole file on each call. The stream is a temporary, so the text is written out
    // and the file closed when the statement ends; call this before the telephony layer starts.
    void Define(const std::string& lines) { std::ofstream(m_root / "lines" / "lines.txt") << lines; }
    std::unique_ptr<CServerDescDlg> OpenModem(CServerDescriptor& server)
    {
        // Any connection the descriptor had is replaced by an empty modem connection, so that the
        // dialog opens on the modem kind, where the chooser's button "1329" belongs.
        server.SetConnection(std::make_unique<CSvrConModem>());
        return Open(server);
    }
};

TEST_F(ModemButtonTest, ListsTheSimulatedModemsAndTakesTheChosenName)
{
    // The words at the end of each line become the name in the chooser, spaces included.
    Define("line 200 0x1 0x10 0x8 Client Modem\nline 201 0x1 0x10 0x8 Second Modem\n");
    CServerDescriptor server;
    auto d = OpenModem(server);
    std::vector<std::string> shown;
    {
        ModalDriver<CClientModemCfgDlg> driver({[&](CClientModemCfgDlg& m) {
            for (int i = 0; i < m.List()->topLevelItemCount(); ++i)
                shown.push_back(m.List()->topLevelItem(i)->text(0).toStdString());
            // The entry is picked by its text, as the order in which the chooser lists the modems
            // is not laid down. For the same reason the collected names are sorted before they are
            // compared.
            for (int i = 0; i < m.List()->topLevelItemCount(); ++i)
                if (m.List()->topLevelItem(i)->text(0) == "Second Modem")
                    m.List()->setCurrentItem(m.List()->topLevelItem(i));
            EXPECT_TRUE(m.OnOK());
        }});
        d->findChild<QPushButton*>("1329")->click();
    }
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::string>{"Client Modem", "Second Modem"}));
    EXPECT_EQ(d->ModemNameEdit()->text(), "Second Modem");
    EXPECT_TRUE(CDeviceModem::IsInitialized()) << "the layer stays up for the client's links";

    // Cancel leaves the field as it was.
    d->ModemNameEdit()->setText("typed");
    {
        // The field holds a name that no defined modem has. Opening the chooser and cancelling it
        // must not replace such a typed name.
        ModalDriver<CClientModemCfgDlg> driver({[](CClientModemCfgDlg& m) { m.reject(); }});
        d->findChild<QPushButton*>("1329")->click();
    }
    EXPECT_EQ(d->ModemNameEdit()->text(), "typed");
}

TEST_F(ModemButtonTest, NoModemLineStopsTheChooser)
{
    CServerDescriptor server;
    // No lines were defined, so the layer starts but offers no modem. That is a different message
    // from the one for a library that cannot be loaded.
    auto d = OpenModem(server);
    d->ModemNameEdit()->setText("kept");
    BoxAnswerer boxes;
    // Only message boxes are answered here, no chooser is driven: the message has to come in place
    // of the chooser, and the click returns once it is closed.
    d->findChild<QPushButton*>("1329")->click();
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{"No modems configured on the local PC."}));
    ASSERT_EQ(boxes.m_icons.size(), 1u);
    EXPECT_EQ(boxes.m_icons[0], QMessageBox::Critical);
    EXPECT_EQ(d->ModemNameEdit()->text(), "kept");
}

TEST_F(ModemButtonTest, MissingModemLibraryStopsTheChooser)
{
    // The library, once bound, stays bound for the process.
    if (CDeviceModem::IsLibraryBound())
        GTEST_SKIP() << "the modem library was bound by an earlier test of this process";
    // The folder exists but holds no library, so loading fails. TearDown sets the folder back.
    CDeviceModem::SetLibraryFolder((m_root / "lines").string());
    CServerDescriptor server;
    auto d = OpenModem(server);
    d->ModemNameEdit()->setText("kept");
    BoxAnswerer boxes;
    d->findChild<QPushButton*>("1329")->click();
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{
                                 "Modem device initialization failure.  Cannot proceed with modem selection dialog."}));
    ASSERT_EQ(boxes.m_icons.size(), 1u);
    EXPECT_EQ(boxes.m_icons[0], QMessageBox::Critical);
    EXPECT_EQ(d->ModemNameEdit()->text(), "kept");
}

// ---------------------------------------------------------------------------
// General page

TEST(ClientFontList, NamesStylesAndLeavesOutOnlyTheSameName)
{
    auto face = [](const char* family, bool fixed, bool latin, int weight, bool italic) {
        CFontFace f;
        f.m_strFamily = family;
        f.m_bFixedPitch = fixed;
        f.m_bLatin = latin;
        f.m_nWeight = weight;
        f.m_bItalic = italic;
        return f;
    };
    // The order is part of the test, since the first of several equal names wins: "Courier" is
    // listed and the later "courier" is not. Weight 600 yields the plain name "Courier New", which
    // is already there, so that face is dropped as a repetition.
    const std::vector<CFontFace> faces = {
        face("Courier New", true, true, 400, false),
        face("Courier", true, true, 400, false),       // a prefix of a listed name: still listed
        face("courier", true, true, 400, false),       // the same name in other letters: left out
        face("Courier New", true, true, 700, false),
        face("Courier New", true, true, 700, true),
        face("Courier New", true, true, 600, false),   // semi-bold: named as the regular style
        face("Mono", true, true, 400, true),
        face("@Mono", true, true, 400, false),
        face("Sans", false, true, 400, false),
        face("Glyphs", true, false, 400, false),
    };
    int found = 0;
    EXPECT_EQ(BuildFontList(faces, found), (std::vector<std::string>{"Courier", "Courier New", "Courier New Bold",
                                                                      "Courier New Bold Italic", "Mono Italic"}));
    // The count covers the faces that were left out as well. Of the ten, five are listed; the
    // others are two repeated names, one name starting with '@', one proportional font and one
    // without Latin.
    EXPECT_EQ(found, 10);
}

TEST_F(ClientSheetTest, FontListOffersFixedPitchFontsAndSelectsByPrefix)
{
    // Lower case and an incomplete name on purpose: the selection looks for an entry beginning
    // with the stored text and ignores case. DejaVu Sans itself is proportional and not listed,
    // which leaves DejaVu Sans Mono. The test needs that family installed.
    m_config.SetSessionFont("dejavu sans");
    CCliGeneralPropertyPage page(m_config);
    page.EnsureInit();
    std::vector<std::string> fonts;
    for (int i = 0; i < page.FontList()->count(); ++i)
        fonts.push_back(page.FontList()->itemText(i).toStdString());
    // Exactly one, since bold and italic styles are listed under longer names of their own.
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), "DejaVu Sans Mono"), 1);
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), "DejaVu Sans"), 0);
    EXPECT_EQ(std::count(fonts.begin(), fonts.end(), "DejaVu Serif"), 0);
    EXPECT_EQ(page.FontList()->currentText(), "DejaVu Sans Mono") << "the first entry that begins with it";
    EXPECT_NE(Log().find("fonts found:  "), std::string::npos);

    // A typed name that is no entry changes nothing.
    page.FontList()->setEditText("No Such Font");
    page.OnOK();
    std::string font;
    m_config.GetSessionFont(font);
    // The stored name keeps its own spelling, although another entry was shown as selected when
    // the page opened. Only text that matches an entry is written.
    EXPECT_EQ(font, "dejavu sans");
    // Choosing the entry replaces the typed text, and the next OK stores the name as the list
    // spells it. OnOK can be called repeatedly on the same page.
    page.FontList()->setCurrentIndex(page.FontList()->findText("DejaVu Sans Mono"));
    page.OnOK();
    m_config.GetSessionFont(font);
    EXPECT_EQ(font, "DejaVu Sans Mono");
}

// A configured font the system lacks shows as the installed fixed-pitch
// family the consoles draw with; the stored name stays until OK.
TEST_F(ClientSheetTest, MissingSessionFontShowsTheInstalledFixedPitchFont)
{
    std::string font;
    CKvnClientConfig fresh;
    fresh.GetSessionFont(font);
    EXPECT_EQ(font, "Lucida Console") << "new files keep the usual default";

    m_config.SetSessionFont("Kvn Missing Family Bold");
    CCliGeneralPropertyPage page(m_config);
    page.EnsureInit();
    ASSERT_FALSE(page.FontList()->currentText().isEmpty()) << "the box shows an installed font";
    // Only the beginning is compared, because an entry may carry a style after the family, such as
    // " Bold".
    EXPECT_TRUE(page.FontList()->currentText().startsWith(FixedPitchFamily()))
        << page.FontList()->currentText().toStdString();
    EXPECT_TRUE(QFontDatabase::hasFamily(FixedPitchFamily()));
    m_config.GetSessionFont(font);
    EXPECT_EQ(font, "Kvn Missing Family Bold") << "nothing stored before OK";
    // The log names the family without " Bold": the style is taken off the stored name before the
    // family is looked up.
    EXPECT_NE(Log().find("Font Kvn Missing Family is not installed; using " + FixedPitchFamily().toStdString()),
              std::string::npos)
        << Log();

    // Both boxes are wide enough for their longest names, shown from the
    // start.
    for (QComboBox* box : {page.FontList(), page.LayoutList()}) {
        EXPECT_GT(box->minimumWidth(), WidestItemText(*box)) << box->objectName().toStdString();
        ASSERT_NE(box->lineEdit(), nullptr);
        EXPECT_EQ(box->lineEdit()->cursorPosition(), 0);
    }

    page.OnOK();
    m_config.GetSessionFont(font);
    // OK stores what the box shows, so the substitute now replaces the missing font in the
    // configuration for good.
    EXPECT_EQ(font, page.FontList()->currentText().toStdString());
}

TEST_F(ClientSheetTest, ClearingClientLoggingDisablesPropertiesAndKeepsTheDialogsSettings)
{
    CLogCfg log;
    m_config.GetClientLog(log);
    // The test depends on client logging being on by default; otherwise the click below would
    // switch it on instead of off.
    ASSERT_TRUE(log.m_bEnabled);
    CCliGeneralPropertyPage page(m_config);
    page.EnsureInit();
    EXPECT_TRUE(page.LogCheck()->isChecked());
    EXPECT_TRUE(page.LogPropButton()->isEnabled());
    {
        ModalDriver<CLogDialog> driver({[](CLogDialog& d) {
            d.LevelList()->setCurrentIndex(4); // level 5
            EXPECT_TRUE(d.OnOK());
        }});
        page.LogPropButton()->click();
    }
    // The log dialog's OK sets the mark straight away, though its settings so far exist only in
    // the page's working copy.
    EXPECT_EQ(s_nConfigChanged, 1);
    page.LogCheck()->click();
    EXPECT_FALSE(page.LogPropButton()->isEnabled());
    m_config.GetClientLog(log);
    EXPECT_TRUE(log.m_bEnabled) << "nothing written before OK";
    page.OnOK();
    m_config.GetClientLog(log);
    EXPECT_FALSE(log.m_bEnabled);
    // Switching the log off does not discard the other settings. The level chosen in the dialog is
    // written together with the cleared switch, so it is there when logging is switched on again.
    EXPECT_EQ(log.m_nLevel, page.GetWorkingLog().m_nLevel);
    EXPECT_EQ(log.m_nLevel, 5u);
}

TEST_F(ClientSheetTest, ChosenLayoutReachesTheFileAndTheNextConsole)
{
    const std::string file = CKvnClientConfig::GetConfigFilePath();
    m_frame = std::make_unique<CKvnClientMainframe>();
    ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
    std::vector<std::string> layouts;
    // The driver has to be in place before OnConfigurationClient, which returns only when the
    // sheet is closed. The step stores the layout names outside itself, so they can be checked
    // afterwards.
    ExchangeDriver driver({Sheet([&](CKvnPropertySheet& sheet) {
                               ASSERT_EQ(sheet.GetPageCount(), 2);
                               sheet.SetActivePage(1);
                               auto* page = dynamic_cast<CCliGeneralPropertyPage*>(sheet.GetPage(1));
                               ASSERT_NE(page, nullptr);
                               for (int i = 0; i < page->LayoutList()->count(); ++i)
                                   layouts.push_back(page->LayoutList()->itemText(i).toStdString());
                               EXPECT_EQ(page->LayoutList()->currentIndex(), 0);
                               // The sheet grew to the page's filled boxes:
                               // the longest layout name shows whole.
                               for (QComboBox* box : {page->LayoutList(), page->FontList()})
                                   EXPECT_GT(box->width(), WidestItemText(*box));
                               // The list's index is not the stored value: index 2 is stored as 3,
                               // and the last entry, index 7, has the value 51. Code that needs
                               // the value has to go through the name.
                               page->LayoutList()->setCurrentIndex(2);
                               sheet.accept();
                           }),
                           Answer(QMessageBox::Yes)});
    m_frame->OnConfigurationClient();
    EXPECT_EQ(driver.m_unexpected, 0);
    EXPECT_EQ(driver.m_seen.size(), 2u) << "the sheet and its OK question, nothing else";
    EXPECT_EQ(layouts.size(), 8u);
    EXPECT_EQ(layouts[2], "English (US), QEL Host Keyboard B");
    EXPECT_EQ(layouts[7], "Japanese QEL 106-Key");

    // The file is loaded into a separate configuration, so the check covers what was written and
    // not what the running client holds in memory.
    kvn::ClientConfigLoad load = kvn::LoadClientConfigFile(file);
    ASSERT_NE(load.config, nullptr);
    CKeyboardCfg keyboard;
    ASSERT_TRUE(load.config->GetKeyboardCfg(keyboard));
    EXPECT_EQ(keyboard.m_nKeyboardType, 3u);
    // A console started now takes the stored layout: on a 3270 console the
    // character of keypad + sends nothing.
    const auto settings = kvn::consol::ConsoleSettings::FromClient(nullptr, &m_config);
    // A console's settings are taken from the running configuration, which the sheet's OK has
    // updated along with the file. The layout is what decides how the key below is coded.
    EXPECT_EQ(settings.keyboardLayout, 3u);
    EXPECT_TRUE(kvn::consol::Uses3270CharMap(15, settings.keyboardLayout));
    EXPECT_EQ(kvn::consol::Map3270Char('+', 107, settings.keyboardLayout, false), 0u);
    EXPECT_NE(Log().find("nothing installed"), std::string::npos);
}

TEST(ClientKeyboardLayouts, NamesAndValues)
{
    // Each pair is tried in both directions, from name to value and back. The values are not
    // consecutive, as the last one, 51, shows.
    const std::pair<uint32_t, const char*> table[] = {
        {1, "English (US), QEL 101/102 Enhanced"}, {6, "English (US), Key Tronic KB 3270 PLUS (Extra!)"},
        {7, "English (US), 85-Key Laptop Type A"}, {51, "Japanese QEL 106-Key"}};
    for (const auto& [value, name] : table) {
        SCOPED_TRACE(name);
        EXPECT_EQ(KBLayoutStrToEnum(name), value);
        std::string text;
        EXPECT_TRUE(KBEnumToLayoutStr(value, text));
        EXPECT_EQ(text, name);
    }
    // An unknown name silently gives 1, which is also the value of a real layout, so a caller
    // cannot tell the two apart from the result. One letter in the wrong case is enough.
    EXPECT_EQ(KBLayoutStrToEnum("japanese QEL 106-Key"), 1u) << "names compare exactly";
    // The text starts out filled so that the last check proves it was emptied. A caller that
    // ignores the return value gets an empty name and not the previous one.
    std::string text = "x";
    EXPECT_FALSE(KBEnumToLayoutStr(8, text));
    EXPECT_EQ(text, "");
}

} // namespace
