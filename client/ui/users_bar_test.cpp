// The Users bar and the Send Message window over test links: rows and
// recipients from user lists, status updates found within their own
// server, the disconnect walk with its confirmation and boxes, sorting by
// connect time, the grouping of a message's requests per server, the
// refused recipients, the window's edit commands and placement, and a
// message received from another user answered from its window.
#include "acp/acp.h"
#include "acp/acp_buf.h"
#include "acp/acp_date.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_user.h"
#include "basui/ui/kvn_msg_box.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/editor/config_test_support.h"
#include "client/server_connection.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/kvn_client_mainframe.h"
#include "client/ui/user_confirm_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "client/ui/user_send_msg_dlg.h"
#include "log/log_test_dir.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFontDatabase>
#include <QHeaderView>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// A link that keeps the user-operation requests it is handed.
class CUserOpLink : public CRecordingHandler {
public:
    // The values are copied out of the message, so a test can still read them after the link has
    // released it.
    struct Request {
        uint32_t operation;
        uint32_t requester;
        std::vector<uint32_t> targets;
        std::string text;
    };
    // The link takes over the reference it is handed. It copies what the tests look at, releases
    // the message and reports success, so the sending code sees a post that worked. Messages with
    // another id are released and leave no trace in m_requests.
    bool PostExtendedMessageToHandler(uint32_t messageId, CAcpBuf* message) override
    {
        if (messageId == ACP_REQUEST_USEROPERATION) {
            // The cast is right only because the message id was compared first, as nothing else
            // here tells the type of the message.
            auto* r = static_cast<CAcpUserOperationRequest*>(message);
            m_requests.push_back({r->GetOperation(), r->GetRequestingUser(), r->GetTargetUserVector(),
                                  r->GetSendMessageText()});
        }
        // This comes after the copies above, since the message may be gone once its reference is
        // given back.
        message->Release(1);
        return true;
    }
    // Requests stand here in the order they were posted. Tests with several rounds clear the
    // vector between them, so that each round is judged by its own requests.
    std::vector<Request> m_requests;
};

// One user as a server would report it, reduced to what the tests vary. The defaults matter: a
// time of 0 stands for a missing connect time, and the first name "First" together with the id as
// last name gives a name cell such as "First oper1".
struct User {
    uint32_t hUser;
    std::string id;
    uint32_t kind; // 3 TCP/IP, 4 local, 5 telnet
    uint32_t state;
    std::string location;
    double time = 0;
    std::string first = "First";
};

// A local day count of a calendar time.
double Day(int year, int month, int day, int hour)
{
    // Minutes and seconds stay zero. The fields count from 1900 and from month 0, so March 2026
    // goes in as 126 and 2. The -1 for daylight saving lets mktime work out which offset applies
    // on that day; a fixed 0 would shift summer times by an hour where clocks change.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_isdst = -1;
    return AcpDateFromTime(std::mktime(&t));
}

// A main window with three servers logged on, each over its own recording link and with its own
// connect binding. Tests feed messages in through the window's dispatcher and read the results
// from the bar's rows, the recipient list and the links. Servers 0 and 2 have names that differ
// only in case, so a comparison that ignores case shows up as a row or request on the wrong
// server.
class UsersBarTest : public LogDirTest {
protected:
    // A fatal failure in here keeps the test body from running, so the tests can rely on the frame
    // being created and the three links being logged on.
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        // The order fixes the indexes used throughout: 0 is ALPHA, 1 is BRAVO and 2 is Alpha.
        AddTcpIpServers(m_config, {"ALPHA", "BRAVO", "Alpha"});
        m_frame = std::make_unique<CKvnClientMainframe>();
        ASSERT_TRUE(m_frame->Create(&m_config, (m_root / "kvclient.ini").string()));
        m_frame->show();
        // Server handles become 11, 12 and 13, and with them this client's own users 911, 912 and
        // 913.
        for (size_t i = 0; i < 3; ++i)
            m_connect[i] = LogOnServer(Server(i), m_links[i], static_cast<uint16_t>(11 + i));
        Settle();
    }

    void TearDown() override
    {
        // The loop runs over a copy of the window list, because taking a window off the frame
        // changes the list being walked.
        for (CUserSendMsgDlg* w : std::vector<CUserSendMsgDlg*>(m_frame->SendMsgWindows()))
            m_frame->RemoveUserSendMsgDlg(w);
        Settle();
        // The frame has to go here and not with the other members. m_links is declared after
        // m_frame and would be destroyed before it, while the bindings in the frame's request list
        // still point at those links.
        m_frame.reset();
        Settle();
        LogDirTest::TearDown();
    }

    // Handling an event can post further ones, so a single pass could leave work behind. Three
    // passes are a fixed bound that cannot hang the way waiting for an empty queue could.
    static void Settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // Puts a server into the logged-on state without any network, by adding the connect request
    // the window would have on its list. The returned pointer is not owned by the caller: the
    // frame's request list owns the binding, and tests hand the pointer back as the last dispatch
    // argument to say which server a message came from.
    CAcpRequestBind* LogOnServer(CServerDescriptor& server, CCommHandler& link, uint16_t hServer)
    {
        LogOn(server, link, hServer);
        // Values from 911 up stay clear of the small handles the tests give to other users, so a
        // requester can't be mistaken for a target.
        server.m_hUser = 900 + hServer; // this client's own user on that server
        auto connect = std::make_unique<CAcpRequestBind>();
        connect->msgid = ACP_REQUEST_CONNECTCLIENT;
        connect->hRequest = CAcp::CreateRequestHandle();
        connect->hSession = ACP_HSESSION_MAIN;
        connect->object = &server;
        connect->linkHandler = &link;
        connect->state = 7;
        // The plain pointer is taken before the move, which leaves connect empty.
        CAcpRequestBind* binding = connect.get();
        m_frame->RequestBindList().AddRequest(std::move(connect));
        return binding;
    }

    // Builds a user list message and sends it down the path a received one takes, through the
    // frame's dispatcher with the server's connect binding. It returns void because ASSERT_TRUE
    // needs that, so a failure to add a user ends this helper without dispatching, but not the
    // calling test.
    void SendUsers(size_t server, const std::vector<User>& users)
    {
        CAcpUserList* list = CAcpUserList::Create(ACP_HSESSION_MAIN, static_cast<uint32_t>(users.size()));
        for (const User& u : users) {
            AcpUserContext c;
            c.hUser = u.hUser;
            c.userId = u.id;
            c.connectKind = u.kind;
            c.clientState = u.state;
            c.location = u.location;
            c.logonTime = u.time;
            c.firstName = u.first;
            // The id doubles as the last name, so a user without an id has no last name either and
            // its name cell is just "First".
            c.lastName = u.id;
            c.group = "Operators";
            ASSERT_TRUE(list->AddUserContext(c));
        }
        m_frame->DispatchAcpMessage(ACP_MESSAGE_USERLIST, reinterpret_cast<uintptr_t>(list),
                                    reinterpret_cast<intptr_t>(m_connect[server]));
    }

    // The user is named by handle alone. Which server's user is meant follows from the binding
    // passed along, which is what lets tests use handle 7 on three servers at once.
    void SendStatus(size_t server, uint32_t hUser, uint32_t code, uint32_t state, const std::string& location)
    {
        CAcpUserStatus* status = CAcpUserStatus::Create(ACP_HSESSION_MAIN, hUser, code, state, location);
        m_frame->DispatchAcpMessage(ACP_MESSAGE_USRSTATUSUPDATE, reinterpret_cast<uintptr_t>(status),
                                    reinterpret_cast<intptr_t>(m_connect[server]));
    }

    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }
    CUserControlDlg& Bar() { return *m_frame->UsersBar(); }
    QTreeWidget& List() { return *Bar().List(); }
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Texts come in the order the rows are shown, so comparing a column checks the sorting along
    // with the contents.
    std::vector<std::string> Column(int column)
    {
        std::vector<std::string> texts;
        for (int i = 0; i < List().topLevelItemCount(); ++i)
            texts.push_back(List().topLevelItem(i)->text(column).toStdString());
        return texts;
    }
    // The state image number is kept as item data on the first column, under a role of the bar's
    // own, whichever column shows the status text.
    int Image(int row) { return List().topLevelItem(row)->data(0, CUserControlDlg::kStateRole).toInt(); }
    void SelectAll()
    {
        for (int i = 0; i < List().topLevelItemCount(); ++i)
            List().topLevelItem(i)->setSelected(true);
    }
    // Goes through the main window and not the bar, since that is where the send window's list of
    // active users is checked against.
    std::vector<std::string> Recipients()
    {
        std::vector<std::string> list;
        m_frame->LoadActiveUsersList(list);
        return list;
    }
    // A send window addressed to the recipients, registered and shown.
    CUserSendMsgDlg* OpenWindow(const std::vector<std::string>& recipients, size_t linkOf = 0)
    {
        // linkOf sets just the link the window belongs to. The requests go by the server name in
        // each recipient, so a window on ALPHA's link can still send to BRAVO.
        auto* w = new CUserSendMsgDlg(Server(linkOf).m_pConnectBind, m_frame.get(), m_frame.get());
        m_frame->AddUserSendMsgDlg(w);
        // The recipients must be in place before Create, which fills the To box from them.
        w->InitDistributionList(recipients);
        w->Create();
        return w;
    }

    // Declared before the frame so that it outlives it: the frame was created with a pointer to
    // this configuration.
    CKvnClientConfig m_config;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    CUserOpLink m_links[3];
    // Borrowed from the frame's request list. They are valid until the frame is reset in TearDown.
    CAcpRequestBind* m_connect[3] = {};
};

// Follows rows and recipients through a first list, a repeated user, the end of a link and a very
// long id. A row and a recipient are separate things: user 2 has no id yet, so it gets a row but
// can't be addressed.
TEST_F(UsersBarTest, UserListMakesRowsAndOnlyUsersWithAnIdBecomeRecipients)
{
    // The connect times rise from 8 to 11 o'clock, so the expected row order equals the order of
    // this list. The last user has an empty first name, to check that no blank is put before
    // "cons".
    SendUsers(0, {{1, "oper1", 3, 5, "10.0.0.5", Day(2026, 3, 2, 8)},
                  {2, "", 3, 4, "10.0.0.6", Day(2026, 3, 2, 9)},
                  {3, "tel1", 5, 5, "pty3", Day(2026, 3, 2, 10)},
                  {4, "cons", 4, 5, "Local", Day(2026, 3, 2, 11), ""}});
    ASSERT_EQ(List().topLevelItemCount(), 4);
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), (std::vector<std::string>{"oper1", "", "tel1", "cons"}));
    EXPECT_EQ(Column(CUserControlDlg::COL_STATUS),
              (std::vector<std::string>{"Logged on", "Logging on", "Logged on", "Logged on"}));
    EXPECT_EQ(Column(CUserControlDlg::COL_SERVER), (std::vector<std::string>(4, "ALPHA")));
    EXPECT_EQ(Column(CUserControlDlg::COL_TYPE), (std::vector<std::string>{"TCP/IP", "TCP/IP", "Telnet", "Local"}));
    // First and last name with one blank between, none when a part is empty.
    EXPECT_EQ(Column(CUserControlDlg::COL_NAME), (std::vector<std::string>{"First oper1", "First", "First tel1", "cons"}));
    // The address is written differently by type: after a blank for TCP/IP, after a slash for
    // Telnet, and not at all for Local. Four rows give three recipients.
    EXPECT_EQ(Recipients(), (std::vector<std::string>{"oper1@ALPHA (TCP/IP 10.0.0.5)", "tel1@ALPHA (Telnet/pty3)",
                                                      "cons@ALPHA (Local)"}));
    EXPECT_TRUE(m_frame->IsActiveUser(1, &Server(0)));
    EXPECT_FALSE(m_frame->IsActiveUser(2, &Server(0)));
    // The handle exists on ALPHA, but BRAVO has sent no list yet. A handle means something only
    // together with its server.
    EXPECT_FALSE(m_frame->IsActiveUser(1, &Server(1)));

    // A later list naming a user again replaces its row.
    SendUsers(0, {{1, "oper1", 3, 8, "10.0.0.5", Day(2026, 3, 2, 8)}});
    EXPECT_EQ(List().topLevelItemCount(), 4);
    // User 1 is now in state 8, logging off, and still counts as a recipient. The number stays at
    // 3 because its entry is replaced and not added again.
    EXPECT_EQ(Recipients().size(), 3u);

    // The link's end takes its rows and recipients.
    SendUsers(1, {{1, "oper1", 3, 5, "10.0.0.9"}});
    Bar().DeleteServer(&Server(0));
    // Both servers had a user with handle 1 and id oper1, so this also shows that the rows were
    // removed by server and not by handle or id.
    EXPECT_EQ(Column(CUserControlDlg::COL_SERVER), (std::vector<std::string>{"BRAVO"}));
    EXPECT_EQ(Recipients(), (std::vector<std::string>{"oper1@BRAVO (TCP/IP 10.0.0.9)"}));

    // A long user id shows whole: its column grows to the text, none shrinks.
    const int statusWidth = List().columnWidth(CUserControlDlg::COL_STATUS);
    SendUsers(1, {{5, "ADMINISTRATOR_OF_THE_NIGHT_SHIFT", 3, 5, "10.0.0.7", Day(2026, 3, 2, 12)}});
    // The reference to the base class is needed to call sizeHintForColumn, which is public in
    // QAbstractItemView but protected in QTreeView.
    const QAbstractItemView& cells = List();
    for (int c = 0; c < CUserListEntry::kColumns; ++c)
        EXPECT_GE(List().columnWidth(c), cells.sizeHintForColumn(c)) << "column " << c;
    EXPECT_GE(List().columnWidth(CUserControlDlg::COL_STATUS), statusWidth);
}

// At the window's first size, before any row: every heading shows whole,
// and so does the built-in administrator's row when it comes, in the
// application's font and in a fixed-pitch one (whose widest character is no
// wider than the others, so widths in characters alone fall short).
TEST_F(UsersBarTest, FirstSizeShowsEveryHeadingAndTheAdministratorWhole)
{
    // A second bar standing on its own, outside the main window. It gets its font before
    // InitDlgItems, so the column widths set up there have to suit that font.
    CUserControlDlg fixed;
    fixed.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    ASSERT_TRUE(fixed.InitDlgItems());
    for (CUserControlDlg* bar : {&Bar(), &fixed}) {
        const QTreeWidget& list = *bar->List();
        ASSERT_EQ(list.topLevelItemCount(), 0);
        for (int c = 0; c < CUserListEntry::kColumns; ++c)
            EXPECT_GE(list.columnWidth(c), list.header()->sectionSizeHint(c)) << "column " << c;
    }
    // ADMINISTRATOR logged on, from a user list: its row widens nothing.
    const int userIdWidth = List().columnWidth(CUserControlDlg::COL_USERID);
    SendUsers(0, {{1, "ADMINISTRATOR", 3, 5, "10.0.0.5"}});
    ASSERT_EQ(List().topLevelItemCount(), 1);
    EXPECT_EQ(List().columnWidth(CUserControlDlg::COL_USERID), userIdWidth);
    // The same row, with its state image, in the fixed-pitch bar's list.
    fixed.List()->addTopLevelItem(List().topLevelItem(0)->clone());
    const QAbstractItemView& cells = *fixed.List();
    EXPECT_GE(fixed.List()->columnWidth(CUserControlDlg::COL_USERID),
              cells.sizeHintForColumn(CUserControlDlg::COL_USERID));
}

// Handle 7 is in use on all three servers, so a status update that looked for the handle alone
// would hit the wrong row. The same handle is then deleted on BRAVO, changed on Alpha, dropped
// with Alpha's link and at last failed and listed again on ALPHA.
TEST_F(UsersBarTest, StatusUpdatesFindUsersByHandleWithinTheirOwnServer)
{
    // The same handle on ALPHA, BRAVO and Alpha (a server named alike in
    // another case).
    SendUsers(0, {{7, "a7", 3, 5, "h1"}});
    SendUsers(1, {{7, "b7", 3, 5, "h2"}});
    SendUsers(2, {{7, "c7", 3, 5, "h3"}});
    SendStatus(1, 7, CAcpUserStatus::DELETEUSR, 9, "h2");
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), (std::vector<std::string>{"a7", "c7"}));
    EXPECT_EQ(Recipients(), (std::vector<std::string>{"a7@ALPHA (TCP/IP h1)", "c7@Alpha (TCP/IP h3)"}));

    // The update changes the location as well as the state. Had the servers been matched without
    // regard to case, ALPHA's row, which comes first, would have changed instead.
    SendStatus(2, 7, CAcpUserStatus::UPDATEUSR, 8, "h3b");
    EXPECT_EQ(Column(CUserControlDlg::COL_STATUS), (std::vector<std::string>{"Logged on", "Logging off"}));
    EXPECT_EQ(Column(CUserControlDlg::COL_LOCATION), (std::vector<std::string>{"h1", "h3b"}));

    // The link of "Alpha" ends: "ALPHA"'s user stays.
    Bar().DeleteServer(&Server(2));
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), (std::vector<std::string>{"a7"}));
    EXPECT_EQ(Recipients(), (std::vector<std::string>{"a7@ALPHA (TCP/IP h1)"}));
    // An unknown handle changes nothing.
    EXPECT_FALSE(Bar().UpdateUsrStatus(nullptr, &Server(0)));

    // A failed client leaves its row while the server forgets the user; a
    // later list naming the handle again shows it once.
    SendStatus(0, 7, CAcpUserStatus::UPDATEUSR, 10, "h1");
    // From here the server's users and the bar's rows disagree: the row is there with nobody
    // behind it. Code that goes from a row to its user has to expect null.
    EXPECT_EQ(Server(0).GetUser(7), nullptr);
    EXPECT_EQ(Column(CUserControlDlg::COL_STATUS), (std::vector<std::string>{"Client failed"}));
    // The server sees handle 7 as new while the bar still has a row for it. One status text in the
    // next check means the old row was replaced and not joined by a second one.
    SendUsers(0, {{7, "a7", 3, 5, "h1"}});
    EXPECT_EQ(Column(CUserControlDlg::COL_STATUS), (std::vector<std::string>{"Logged on"}));
    EXPECT_EQ(Recipients(), (std::vector<std::string>{"a7@ALPHA (TCP/IP h1)"}));
}

TEST_F(UsersBarTest, PopupOpensOnARowOnlyAndAddsItToTheSelection)
{
    SendUsers(0, {{1, "a1", 3, 5, "h1", Day(2026, 1, 1, 1)}, {2, "a2", 3, 5, "h2", Day(2026, 1, 1, 2)}});
    // A known size keeps both rows and some empty space below them inside the view, which the
    // positions used next depend on.
    Bar().resize(600, 300);
    List().topLevelItem(0)->setSelected(true);
    const QRect second = List().visualItemRect(List().topLevelItem(1));
    QMenu* menu = Bar().ContextMenuAt(second.center());
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> commands;
    for (QAction* a : menu->actions())
        commands.push_back(a->text().toStdString());
    EXPECT_EQ(commands, (std::vector<std::string>{"&Disconnect", "&Send Message"}));
    EXPECT_TRUE(List().topLevelItem(0)->isSelected());
    EXPECT_TRUE(List().topLevelItem(1)->isSelected());
    // The point lies 40 pixels under the last row, where there is no item, so no menu is made.
    EXPECT_EQ(Bar().ContextMenuAt(QPoint(5, second.bottom() + 40)), nullptr);
}

// Each state is shown twice, once through a user list and once through a status update carrying
// the same state. Any difference between the two therefore comes from the path and not from the
// data.
TEST_F(UsersBarTest, StateTextsAndImagesDifferBetweenInsertionAndUpdate)
{
    struct Case {
        uint32_t state;
        const char* insertText;
        int insertImage;
        const char* updateText;
        int updateImage;
    };
    // State 10 is the case that matters most: in a list it reads "Logon failed" with image 1, in
    // an update "Client failed" with image 6. State 5 differs just in the capital of "On". State
    // 13 has no text and falls to image 0 on both paths.
    const Case cases[] = {
        {10, "Logon failed", 1, "Client failed", 6}, {5, "Logged on", 4, "Logged On", 4},
        {6, "Dialback", 3, "Dialback", 3},           {11, "Not responding", 1, "Not responding", 1},
        {12, "Editing configuration", 5, "Editing configuration", 5}, {0, "Not ready", 2, "Not ready", 2},
        {13, "", 0, "", 0},
    };
    // Raised before each use, so the rounds run with handles 21 to 27 and none finds a user left
    // by an earlier one.
    uint32_t h = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // Rows and users are kept apart, so both are cleared: this call empties the bar, and
        // DestroyUsers below empties the server's own list.
        Bar().DeleteServer(&Server(0));
        Server(0).DestroyUsers();
        SendUsers(0, {{++h, "u", 3, c.state, "x"}});
        ASSERT_EQ(List().topLevelItemCount(), 1);
        EXPECT_EQ(Column(CUserControlDlg::COL_STATUS)[0], c.insertText);
        EXPECT_EQ(Image(0), c.insertImage);
        SendStatus(0, h, CAcpUserStatus::UPDATEUSR, c.state, "x");
        EXPECT_EQ(Column(CUserControlDlg::COL_STATUS)[0], c.updateText);
        EXPECT_EQ(Image(0), c.updateImage);
    }
}

TEST_F(UsersBarTest, ConnectTimeSortsByTimeAcrossAMonthBoundary)
{
    // Thursday 30 April before Friday 1 May: by their texts the Friday would
    // come first. A missing time counts as the earliest.
    SendUsers(0, {{1, "may", 3, 5, "a", Day(2026, 5, 1, 9)},
                  {2, "none", 3, 5, "b", 0},
                  {3, "april", 3, 5, "c", Day(2026, 4, 30, 18)}});
    // The order before any SortByColumn call, which shows that connect time is what the bar sorts
    // by at the start.
    const std::vector<std::string> byTime{"none", "april", "may"};
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), byTime);
    Bar().SortByColumn(CUserControlDlg::COL_USERID);
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), (std::vector<std::string>{"april", "may", "none"}));
    Bar().SortByColumn(CUserControlDlg::COL_CONNECT_TIME);
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), byTime);
    // Sorting twice by the same column keeps the ascending order; it does not turn it round.
    Bar().SortByColumn(CUserControlDlg::COL_CONNECT_TIME);
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), byTime);
    // Other columns ignore case.
    SendUsers(1, {{4, "Bob", 3, 5, "d", Day(2026, 5, 2, 9)}});
    Bar().SortByColumn(CUserControlDlg::COL_USERID);
    // Compared by character code, "Bob" would come before "april", since capitals sort ahead of
    // small letters.
    EXPECT_EQ(Column(CUserControlDlg::COL_USERID), (std::vector<std::string>{"april", "Bob", "may", "none"}));
}

// Adds three selected users on ALPHA and a reader for the disconnect requests. The tests script
// the answers to the confirmation windows and then compare who was asked, which boxes came up and
// what reached the link.
class UsersBarDisconnectTest : public UsersBarTest {
protected:
    // Three users in this row order; all selected.
    void ThreeUsers(uint32_t firstState, uint32_t secondState)
    {
        // Rising connect times fix the row order as one, two, three. The third user is always in
        // state 5, logged on, so there is a valid target after the two whose states vary.
        SendUsers(0, {{1, "one", 3, firstState, "l1", Day(2026, 1, 1, 1)},
                      {2, "two", 3, secondState, "l2", Day(2026, 1, 1, 2)},
                      {3, "three", 3, 5, "l3", Day(2026, 1, 1, 3)}});
        SelectAll();
    }
    // One inner vector per request: {{1}, {2}} means two requests with one target each, where {{1,
    // 2}} would be a single request for both. It looks at ALPHA's link alone and checks on the way
    // that each request is a disconnect, operation 1, made by this client's own user.
    std::vector<std::vector<uint32_t>> Targets()
    {
        std::vector<std::vector<uint32_t>> t;
        for (const auto& r : m_links[0].m_requests) {
            EXPECT_EQ(r.operation, 1u);
            EXPECT_EQ(r.requester, Server(0).m_hUser);
            t.push_back(r.targets);
        }
        return t;
    }
};

TEST_F(UsersBarDisconnectTest, FirstUserLoggingOffShowsOneBoxAndSendsNothing)
{
    // Users two and three are logged on and could be disconnected, yet nothing is sent: the first
    // user's state 8 ends the whole walk.
    ThreeUsers(8, 5);
    BoxAnswerer boxes;
    ModalDriver<CUserConfirmDlg> confirm({});
    Bar().OnUserDisconnect();
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{"Disconnect not performed.  User one is already logging off."}));
    EXPECT_EQ(confirm.Left(), 0u);
    EXPECT_TRUE(m_links[0].m_requests.empty());
}

TEST_F(UsersBarDisconnectTest, YesForEachUserDisconnectsALoggingOnUserYesToAllShowsItsBox)
{
    // User two is in state 4, still logging on, which is what separates the two answers. A plain
    // Yes disconnects it without a box; under Yes to All it is passed over with one.
    ThreeUsers(5, 4);
    std::vector<std::string> asked;
    auto yes = [&](CUserConfirmDlg& d) {
        asked.push_back(d.UserText().toStdString() + "@" + d.ServerText().toStdString());
        d.OnYes();
    };
    {
        ModalDriver<CUserConfirmDlg> confirm({yes, yes, yes});
        BoxAnswerer boxes;
        Bar().OnUserDisconnect();
        EXPECT_TRUE(boxes.m_texts.empty());
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"one@ALPHA", "two@ALPHA", "three@ALPHA"}));
    EXPECT_EQ(Targets(), (std::vector<std::vector<uint32_t>>{{1}, {2}, {3}}));

    m_links[0].m_requests.clear();
    // The link merely recorded the requests, so no user has logged off and the three rows are
    // there to be selected again.
    SelectAll();
    {
        // No for the first, then Yes to All: the rest with their checks.
        ModalDriver<CUserConfirmDlg> confirm({[](CUserConfirmDlg& d) { d.OnNo(); },
                                              [](CUserConfirmDlg& d) { d.OnYesToAll(); }});
        BoxAnswerer boxes;
        Bar().OnUserDisconnect();
        EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{"Disconnect not performed.  User is not yet logged on."}));
    }
    // User one was answered with No, user two got the box, and that leaves user three.
    EXPECT_EQ(Targets(), (std::vector<std::vector<uint32_t>>{{3}}));

    // No to All sends nothing, and the next Disconnect asks again.
    m_links[0].m_requests.clear();
    SelectAll();
    {
        ModalDriver<CUserConfirmDlg> confirm({[](CUserConfirmDlg& d) { d.OnNoToAll(); }, yes, yes, yes});
        Bar().OnUserDisconnect();
        // One answer was used and three remain, so No to All closed the matter after a single
        // question. That the question came up at all shows the Yes to All of the round before was
        // not carried over.
        EXPECT_EQ(confirm.Left(), 3u);
    }
    EXPECT_TRUE(m_links[0].m_requests.empty());
}

TEST_F(UsersBarDisconnectTest, RowsDeletedWhileTheQuestionIsOpenKeepTheWalkInStep)
{
    // The walk goes over rows that can vanish while a question is open, because messages are still
    // handled then. The answers below delete rows from inside the question to provoke just that.
    ThreeUsers(5, 5);
    std::vector<std::string> asked;
    {
        ModalDriver<CUserConfirmDlg> confirm({
            [&](CUserConfirmDlg& d) {
                asked.push_back(d.UserText().toStdString());
                // The user being asked about logs off meanwhile.
                SendStatus(0, 1, CAcpUserStatus::DELETEUSR, 9, "l1");
                d.OnNo();
            },
            [&](CUserConfirmDlg& d) {
                asked.push_back(d.UserText().toStdString());
                d.OnYes();
            },
            [&](CUserConfirmDlg& d) {
                asked.push_back(d.UserText().toStdString());
                // The link ends: every row goes and the question closes after this one.
                Bar().DeleteServer(&Server(0));
                d.OnYes();
            },
        });
        Bar().OnUserDisconnect();
    }
    // After row one has gone, two moves up into its place. A walk that simply went on to the next
    // index would skip two and ask about three.
    EXPECT_EQ(asked, (std::vector<std::string>{"one", "two", "three"}));
    // "three" went with its server's rows but its link still stands.
    EXPECT_EQ(Targets(), (std::vector<std::vector<uint32_t>>{{2}, {3}}));

    // A link that has ended gets nothing.
    SendUsers(1, {{5, "five", 3, 5, "l5"}});
    SelectAll();
    // The user's row stays in the list while the server loses its binding, so the answer Yes finds
    // a target but no link to post to.
    Server(1).m_pConnectBind.reset();
    ModalDriver<CUserConfirmDlg> again({[](CUserConfirmDlg& d) { d.OnYes(); }});
    Bar().OnUserDisconnect();
    EXPECT_TRUE(m_links[1].m_requests.empty());
}

// Two servers and one user who is still logging on. That user costs a box but does not stop the
// others from being addressed, unlike the logging-off user in the disconnect walk.
TEST_F(UsersBarTest, SendMessageFromTheBarAddressesTheSelectedUsers)
{
    SendUsers(0, {{1, "oper1", 3, 5, "10.0.0.5", Day(2026, 1, 1, 1)}, {2, "", 3, 4, "x", Day(2026, 1, 1, 2)}});
    // Connect kind 2 gives a "Serial" address with a slash, as for Telnet.
    SendUsers(1, {{3, "oper3", 2, 5, "COM2", Day(2026, 1, 1, 3)}});
    SelectAll();
    BoxAnswerer boxes;
    Bar().OnUserSendMessage();
    EXPECT_EQ(boxes.m_texts, (std::vector<std::string>{"Send Message not performed.  User is not yet logged on."}));
    ASSERT_EQ(m_frame->SendMsgWindows().size(), 1u);
    CUserSendMsgDlg* w = m_frame->SendMsgWindows()[0];
    EXPECT_EQ(w->DistributionList(),
              (std::vector<std::string>{"oper1@ALPHA (TCP/IP 10.0.0.5)", "oper3@BRAVO (Serial/COM2)"}));
    // The same number in both boxes has two reasons: the To box shows the distribution list, the
    // active box the users with an id on both servers.
    EXPECT_EQ(w->ToList()->count(), 2);
    EXPECT_EQ(w->ActiveList()->count(), 2);
    // The last row's link.
    EXPECT_EQ(w->GetLinkHandler(), &m_links[1]);
    EXPECT_TRUE(w->isVisible());
    // Recipients are there but no text yet, and Send needs both.
    EXPECT_FALSE(w->SendButton()->isEnabled());
}

TEST_F(UsersBarTest, ServersOfTheRecipientsGetOneRequestEachInListOrder)
{
    SendUsers(0, {{1, "a1", 3, 5, "h1"}, {2, "a2", 3, 5, "h2"}});
    SendUsers(1, {{3, "b1", 3, 5, "h3"}});
    SendUsers(2, {{4, "c1", 3, 5, "h4"}});
    // The recipients alternate between servers on purpose. Taken as they stand they would make
    // three runs, ALPHA, BRAVO, ALPHA, and so two requests to ALPHA; grouping first brings a1 and
    // a2 together and leaves one request for each server.
    CUserSendMsgDlg* w = OpenWindow({"a1@ALPHA (TCP/IP h1)", "b1@BRAVO (TCP/IP h3)", "a2@ALPHA (TCP/IP h2)"});
    w->Outgoing()->setPlainText("Lunch at noon");
    EXPECT_TRUE(w->SendButton()->isEnabled());
    w->SendButton()->click();
    ASSERT_EQ(m_links[0].m_requests.size(), 1u);
    EXPECT_EQ(m_links[0].m_requests[0].operation, 5u);
    EXPECT_EQ(m_links[0].m_requests[0].requester, Server(0).m_hUser);
    EXPECT_EQ(m_links[0].m_requests[0].targets, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(m_links[0].m_requests[0].text, "Lunch at noon");
    ASSERT_EQ(m_links[1].m_requests.size(), 1u);
    EXPECT_EQ(m_links[1].m_requests[0].targets, (std::vector<uint32_t>{3}));
    // The grouping is done on the window's own list, so the new order remains after sending.
    EXPECT_EQ(w->DistributionList(),
              (std::vector<std::string>{"a1@ALPHA (TCP/IP h1)", "a2@ALPHA (TCP/IP h2)", "b1@BRAVO (TCP/IP h3)"}));
    // The text is the operator's: the log has the recipients and the length only.
    const std::string log = Log();
    EXPECT_EQ(log.find("Lunch at noon"), std::string::npos);
    // "Lunch at noon" has 13 characters.
    EXPECT_NE(log.find("text length 13"), std::string::npos);

    // Two recipients on servers named alike: not regrouped, one request each.
    for (auto& l : m_links)
        l.m_requests.clear();
    CUserSendMsgDlg* two = OpenWindow({"c1@Alpha (TCP/IP h4)", "a1@ALPHA (TCP/IP h1)"});
    two->Outgoing()->setPlainText("x");
    two->OnSendButton();
    EXPECT_EQ(two->DistributionList().front(), "c1@Alpha (TCP/IP h4)");
    // The window belongs to ALPHA's link, but c1 must be reached over the link of Alpha, whose
    // name differs only in case.
    ASSERT_EQ(m_links[2].m_requests.size(), 1u);
    EXPECT_EQ(m_links[2].m_requests[0].targets, (std::vector<uint32_t>{4}));
    ASSERT_EQ(m_links[0].m_requests.size(), 1u);
    EXPECT_EQ(m_links[0].m_requests[0].targets, (std::vector<uint32_t>{1}));
}

// Four recipients, of whom one can be reached. Telnet and logged-off users are named in a box
// each; the one on CHARLIE, a server that is not in the configuration, gets neither a box nor a
// request.
TEST_F(UsersBarTest, TelnetAndLoggedOffRecipientsAreNamedAndNeverSentTo)
{
    SendUsers(0, {{1, "a1", 3, 5, "h1"}, {2, "tel1", 5, 5, "pty3"}, {3, "gone", 3, 5, "h3"}});
    // The user is deleted before the window opens, so the window is handed an address that was
    // right once, as happens when somebody logs off while a message is being written.
    SendStatus(0, 3, CAcpUserStatus::DELETEUSR, 9, "h3");
    CUserSendMsgDlg* w = OpenWindow({"tel1@ALPHA (Telnet/pty3)", "gone@ALPHA (TCP/IP h3)", "a1@ALPHA (TCP/IP h1)",
                                     "x1@CHARLIE (TCP/IP h9)"});
    w->Outgoing()->setPlainText("hello");
    {
        BoxAnswerer boxes;
        w->OnSendButton();
        EXPECT_EQ(boxes.m_texts,
                  (std::vector<std::string>{"Unable to send message to Telnet client tel1@ALPHA (Telnet/pty3)",
                                            "Unable to send message to gone@ALPHA (TCP/IP h3).  User has logged off."}));
    }
    ASSERT_EQ(m_links[0].m_requests.size(), 1u);
    EXPECT_EQ(m_links[0].m_requests[0].targets, (std::vector<uint32_t>{1}));

    // Nobody left: nothing sent.
    m_links[0].m_requests.clear();
    CUserSendMsgDlg* tel = OpenWindow({"tel1@ALPHA (Telnet/pty3)"});
    tel->Outgoing()->setPlainText("hello");
    BoxAnswerer more;
    tel->OnSendButton();
    // The box still appears, but no request with an empty target list goes out.
    EXPECT_EQ(more.m_texts.size(), 1u);
    EXPECT_TRUE(m_links[0].m_requests.empty());
}

// These are static functions on plain strings, so a simple TEST does without the main window and
// the links.
TEST(SendMessageTexts, GroupingAndSplitting)
{
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
        bool ok;
    };
    // Servers come in order of first appearance and keep the order of their entries: A, B, A
    // becomes A, A, B. Two entries are left as they are, even b@B before a@A. A and a are
    // different servers. One entry without "@" makes the call fail with the whole list untouched.
    const Case cases[] = {
        {{"a@A (Local)", "b@B (Local)", "c@A (Local)"}, {"a@A (Local)", "c@A (Local)", "b@B (Local)"}, true},
        {{"b@B", "a@A"}, {"b@B", "a@A"}, true},
        {{"a@A", "b@a", "c@A", "d@a"}, {"a@A", "c@A", "b@a", "d@a"}, true},
        {{"a@A", "nohost", "c@A"}, {"a@A", "nohost", "c@A"}, false},
    };
    for (const Case& c : cases) {
        // The function sorts in place, so it works on a copy and the table stays constant.
        std::vector<std::string> list = c.in;
        EXPECT_EQ(CUserSendMsgDlg::SortDistributionListByServer(list), c.ok);
        EXPECT_EQ(list, c.out);
    }
    struct Suffix {
        const char* suffix;
        const char* type;
        const char* location;
        bool ok;
    };
    // A suffix keeps its leading blank, as SplitRecipient returns it. "TCP/IP" has a slash of its
    // own, so cutting at the first slash would give the type "TCP". Local has no address and
    // yields "Local" for both parts.
    for (const Suffix& s : {Suffix{" (Local)", "Local", "Local", true}, Suffix{" (TCP/IP 10.1.2.3)", "TCP/IP", "10.1.2.3", true},
                            Suffix{" (Telnet/pty 4)", "Telnet", "pty 4", true}, Suffix{" (Modem/555)", "Modem", "555", true},
                            Suffix{"", "", "", false}, Suffix{" (Other/x)", "", "", false}}) {
        SCOPED_TRACE(s.suffix);
        // Fresh strings for each suffix, so the empty results expected on failure can't be hidden
        // by what an earlier suffix left.
        std::string type, location;
        EXPECT_EQ(CUserSendMsgDlg::ExtractTypeLocation(s.suffix, type, location), s.ok);
        EXPECT_EQ(type, s.type);
        EXPECT_EQ(location, s.location);
    }
    std::string id, server, suffix;
    // The server name contains a blank, so the name has to end at the bracketed part and not at
    // the first blank after "@".
    ASSERT_TRUE(CUserSendMsgDlg::SplitRecipient("op@Main Server (TCP/IP h)", id, server, suffix));
    EXPECT_EQ(id, "op");
    EXPECT_EQ(server, "Main Server");
    EXPECT_EQ(suffix, " (TCP/IP h)");
}

// Send depends on two things, a To entry and a text, so each is taken away and given back on its
// own. The boxes are worked through the window's command methods, and the distribution list is
// read to see that it keeps up with the To box.
TEST_F(UsersBarTest, WindowEditsItsListsAndTextAndEnablesSendOnlyWithBoth)
{
    SendUsers(0, {{1, "a1", 3, 5, "h1"}, {2, "a2", 3, 5, "h2"}});
    CUserSendMsgDlg* w = OpenWindow({"a1@ALPHA (TCP/IP h1)"});
    EXPECT_EQ(w->ActiveList()->count(), 2);
    w->Outgoing()->setPlainText("note");
    EXPECT_TRUE(w->SendButton()->isEnabled());
    // Removing the last To entry disables Send though text is there.
    w->ToList()->item(0)->setSelected(true);
    // Takes the entries selected in the To box out of the box and the distribution list together.
    w->OnDistributionListRemove();
    EXPECT_EQ(w->ToList()->count(), 0);
    EXPECT_TRUE(w->DistributionList().empty());
    EXPECT_FALSE(w->SendButton()->isEnabled());
    // To All adds each active user once; To adds none twice.
    w->OnDistributionListToAll();
    w->ActiveList()->item(1)->setSelected(true);
    w->OnDistributionListTo();
    // a2 was already added by To All when it was picked and added again, so two entries show that
    // duplicates are refused.
    EXPECT_EQ(w->DistributionList(), (std::vector<std::string>{"a1@ALPHA (TCP/IP h1)", "a2@ALPHA (TCP/IP h2)"}));
    EXPECT_TRUE(w->SendButton()->isEnabled());
    w->OnDistributionListRemoveAll();
    EXPECT_FALSE(w->SendButton()->isEnabled());

    // Cut copies and leaves the text; Paste replaces it.
    QApplication::clipboard()->clear();
    w->OnSendMessageCut();
    EXPECT_EQ(QApplication::clipboard()->text(), "note");
    EXPECT_EQ(w->Outgoing()->toPlainText(), "note");
    QApplication::clipboard()->setText("pasted");
    w->OnSendMessagePaste();
    // Appending or inserting would have left some of "note" in the text.
    EXPECT_EQ(w->Outgoing()->toPlainText(), "pasted");
    // At most 32768 characters.
    w->Outgoing()->setPlainText(QString(CUserSendMsgDlg::kMaxText + 10, 'x'));
    // 32778 characters were put in and the last 10 are cut off. The limit holds for text set by
    // code as well as for typing.
    EXPECT_EQ(w->Outgoing()->toPlainText().size(), CUserSendMsgDlg::kMaxText);

    // Close takes it off the main window's list.
    w->OnClose();
    // w is not used again after OnClose, as the window is no longer on the main window's list.
    EXPECT_TRUE(m_frame->SendMsgWindows().empty());
}

TEST_F(UsersBarTest, WindowsCascadeBy25PixelsAndCentreWhenTheCascadeLeavesTheScreen)
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // With 100 pixels less than the screen each way, a centred window has a margin of 50 on every
    // side. That leaves room for exactly two steps of 25.
    const QSize size(screen.width() - 100, screen.height() - 100);
    std::vector<QPoint> at;
    for (int i = 0; i < 4; ++i) {
        auto* w = new CUserSendMsgDlg(Server(0).m_pConnectBind, m_frame.get(), m_frame.get());
        m_frame->AddUserSendMsgDlg(w);
        // The size must be set before Create, which works out the position from it.
        w->resize(size);
        w->Create();
        at.push_back(w->pos());
    }
    const QPoint centre(50, 50);
    EXPECT_EQ(at[0], centre);
    EXPECT_EQ(at[1], centre + QPoint(25, 25));
    EXPECT_EQ(at[2], centre + QPoint(50, 50));
    // The third window at 100, 100 ends exactly at the screen's edge and still fits. A fourth at
    // 125, 125 would reach 25 pixels past it, so the cascade starts again from the centre.
    EXPECT_EQ(at[3], centre);
}

TEST_F(UsersBarTest, MessageFromAnotherUserOpensAWindowAndIsAnsweredFromIt)
{
    SendUsers(0, {{1, "oper1", 3, 5, "h1"}});
    // Kept in a named variable because the span passed below points at it and doesn't copy it.
    const uint32_t target = Server(0).m_hUser;
    // A message arrives as operation 5, the same number the window's own requests carry, from user
    // 1 to this client's user.
    CAcpUserOperationResponse* response = CAcpUserOperationResponse::Create(
        CAcp::MakeAcpHandle(ACP_HSESSION_MAIN, 0), 5, 1, std::span<const uint32_t>(&target, 1), "Call me back",
        Day(2026, 6, 1, 12), 0);
    ASSERT_TRUE(m_frame->DispatchAcpMessage(ACP_RESPONSE_USEROPERATION, reinterpret_cast<uintptr_t>(response),
                                            reinterpret_cast<intptr_t>(m_connect[0])));
    ASSERT_EQ(m_frame->SendMsgWindows().size(), 1u);
    CUserSendMsgDlg* w = m_frame->SendMsgWindows()[0];
    EXPECT_TRUE(w->isVisible());
    const std::string shown = w->Incoming()->toPlainText().toStdString();
    // rfind with position 0 matches at the very start of the text or not at all. The time after
    // "at " is left open, since its format is not the concern here.
    EXPECT_EQ(shown.rfind("Message received from oper1@ALPHA at ", 0), 0u) << shown;
    EXPECT_NE(shown.find(":\n\nCall me back"), std::string::npos) << shown;
    // The sender is not entered as a recipient, so answering takes a choice from the active users,
    // as the steps below make it.
    EXPECT_EQ(w->ToList()->count(), 0);
    EXPECT_EQ(w->GetLinkHandler(), &m_links[0]);
    EXPECT_EQ(Log().find("Call me back"), std::string::npos);

    // The answer: the sender picked from the active users.
    w->ActiveList()->item(0)->setSelected(true);
    w->OnDistributionListTo();
    w->Outgoing()->setPlainText("On my way");
    w->SendButton()->click();
    ASSERT_EQ(m_links[0].m_requests.size(), 1u);
    EXPECT_EQ(m_links[0].m_requests[0].targets, (std::vector<uint32_t>{1}));
    EXPECT_EQ(m_links[0].m_requests[0].text, "On my way");

    // The window goes with its link.
    m_frame->DestroyUserSendMsgDlg(nullptr, &m_links[0]);
    // The null window above leaves the link to decide which windows go. After that call w must not
    // be used.
    EXPECT_TRUE(m_frame->SendMsgWindows().empty());
}

} // namespace
