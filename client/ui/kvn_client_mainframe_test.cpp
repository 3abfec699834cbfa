// The client's main window on Qt's offscreen platform: the bars' layout and
// its saved state, the View commands, the server status panels and the
// client messages.
#include "client/ui/kvn_client_mainframe.h"

#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_status.h"
#include "basui/kvn_profile.h"
#include "basui/ui/kvn_msg_box.h"
#include "basui/ui/kvn_status_bar.h"
#include "basui/ui/lock_indicators.h"
#include "basui/ui/server_status_dlg.h"
#include "client/client_catalogue.h"
#include "client/client_config.h"
#include "client/client_messages.h"
#include "client/client_registry.h"
#include "client/editor/kvn_property_page.h"
#include "client/server_descriptor.h"
#include "client/ui/client_ui_test_support.h"
#include "client/ui/rex_dlg.h"
#include "client/ui/ses_dlg.h"
#include "client/ui/user_control_dlg.h"
#include "log/log_test_dir.h"
#include "platform/key_store.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDockWidget>
#include <QFileInfo>
#include <QFontMetrics>
#include <QSizeGrip>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTreeWidget>
#include <QTimer>
#include <QToolBar>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

constexpr uint32_t kError = 17201;    // TCP/IP component, severity 20
constexpr uint32_t kPriority = 17101; // TCP/IP component, severity 10
// The panel row that follows TCP/IP messages: kError turns it to STATUS_ERROR, while kPriority, of
// the same component but lower severity, leaves it as it was.
constexpr int kTcpipRow = 5;

// A test builds its window with Make() and keeps it in m_frame. Resetting m_frame and calling
// Make() again plays a restart of the client: the new window gets the same ini path and the same
// configuration, so what the first one saved is what the second one reads.
class ClientMainframeTest : public LogDirTest {
protected:
    // The base class goes first because m_root is used below, and TestApp() comes before any
    // widget since Qt needs its application object for them. The closing flag is not part of a
    // window, so one left set by an earlier test has to be cleared here.
    void SetUp() override
    {
        LogDirTest::SetUp();
        TestApp();
        SetClientClosing(false);
        CKvnMsgBox::SetStringLookup(&LoadClientMessage);
        InstallLog(LOGKIND_CLIENT, "../logs/kvclient.log", LOG_VERBOSE);
        m_ini = (m_root / "kvclient.ini").string();
        // The order fixes the indexes the tests use: Server(0) is ALPHA, Server(1) is BRAVO and
        // Server(2) is CHARLIE. None is logged on until a test calls LogOn().
        for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
            auto server = std::make_unique<CServerDescriptor>();
            server->m_strName = name;
            m_config.AddServer(std::move(server));
        }
    }

    // The window goes first, while the log directory and the configuration it was given by pointer
    // still exist.
    void TearDown() override
    {
        m_frame.reset();
        SetClientClosing(false);
        LogDirTest::TearDown();
    }

    // The check on Create() is an EXPECT because gtest's ASSERT macros return without a value and
    // so do not compile in a function that returns one.
    std::unique_ptr<CKvnClientMainframe> Make()
    {
        auto frame = std::make_unique<CKvnClientMainframe>();
        EXPECT_TRUE(frame->Create(&m_config, m_ini));
        // Finds a server by handle, but only one that is logged on. Each call is counted, so a
        // test can show that a message was dropped without any lookup at all.
        frame->SetServerLookup([this](uint16_t h) {
            ++m_lookups;
            for (const auto& s : m_config.GetServers())
                if (s->m_hServer == h && s->m_nConnectState == SVRSTATE_LOGGEDON)
                    return s.get();
            // The cast gives both return statements the same pointer type; a bare nullptr would
            // leave the lambda without one deduced return type.
            return static_cast<CServerDescriptor*>(nullptr);
        });
        // Qt lays docks out once the window is shown and its events have run, so the geometry
        // tests rely on both steps having been done here.
        frame->show();
        Settle();
        return frame;
    }

    // Handling one event can post another, for instance a resize that asks for a new layout. A few
    // rounds let such chains run out without waiting on a clock.
    static void Settle()
    {
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
    }

    // There is no range check: the index must be below the number of servers added, three unless a
    // test adds more.
    CServerDescriptor& Server(size_t i) { return *m_config.GetServers()[i]; }
    // For a docked bar this is the dock's rectangle in the main window's coordinates, so bars and
    // toolbar can be compared directly.
    QRect Geometry(const CKvnDlgBar* bar) const { return m_frame->DockOf(bar)->geometry(); }
    // Reads the whole log so far, so a search also finds lines written earlier in the same test,
    // by an earlier window too.
    std::string Log() { return ReadAll((m_root / "logs/kvclient.log").string()); }

    // Answers the next window-modal question with the button given.
    static void Answer(QMessageBox::StandardButton button)
    {
        // The zero timer fires at the next turn of an event loop, which is the one the question
        // itself runs. So Answer() has to come directly before the call that asks: a Settle() in
        // between would use up the timer while no box is open, and the question would then wait
        // for an answer.
        QTimer::singleShot(0, [button] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                box->button(button)->click();
        });
    }

    // Declared before m_frame and therefore destroyed after it, as the window keeps a pointer to
    // this configuration.
    CKvnClientConfig m_config;
    std::string m_ini;
    std::unique_ptr<CKvnClientMainframe> m_frame;
    int m_lookups = 0;
};

// No two of the rectangles overlap.
void ExpectApart(const std::vector<QRect>& rects)
{
    // Each pair is checked once: three rectangles give 0-1, 0-2 and 1-2. Rectangles that merely
    // touch pass, because QRect's right and bottom are the last pixel inside.
    for (size_t i = 0; i < rects.size(); ++i)
        for (size_t j = i + 1; j < rects.size(); ++j)
            EXPECT_FALSE(rects[i].intersects(rects[j])) << "rectangles " << i << " and " << j;
}

TEST_F(ClientMainframeTest, WithoutSavedLayoutTheThreeBarsShowApartAndTheWindowFitsThem)
{
    m_frame = Make();
    const QRect ses = Geometry(m_frame->SessionsBar());
    const QRect rex = Geometry(m_frame->ScriptsBar());
    const QRect usr = Geometry(m_frame->UsersBar());
    for (const QRect& r : {ses, rex, usr})
        EXPECT_FALSE(r.isEmpty());
    // Sessions and Scripts side by side, Users under both.
    EXPECT_EQ(ses.top(), rex.top());
    // QRect::right() is the last column inside, so "greater than" also accepts a bar that starts
    // in the very next column.
    EXPECT_GT(rex.left(), ses.right());
    EXPECT_GT(usr.top(), ses.bottom());
    EXPECT_GT(usr.top(), rex.bottom());
    EXPECT_LE(usr.left(), ses.left());
    // One pixel of slack is allowed at the right edge.
    EXPECT_GE(usr.right(), rex.right() - 1);
    ExpectApart({ses, rex, usr, m_frame->ToolBar()->geometry()});
    EXPECT_TRUE(m_frame->Action(CKvnClientMainframe::ID_VIEW_USERS)->isChecked());
    // Every prompt of a command or a bar shows whole in the status bar at
    // the first size, beside the lock panes, which show whole too.
    const QFontMetrics metrics(m_frame->StatusBar()->font());
    // Adds up the widths of the three lock panes, the room a prompt cannot use.
    int panes = 0;
    for (const char* name : {"CAP", "NUM", "SCRL"}) {
        QWidget* pane = m_frame->StatusBar()->findChild<QWidget*>(name);
        ASSERT_NE(pane, nullptr);
        EXPECT_LE(pane->geometry().right(), m_frame->StatusBar()->width()) << name;
        panes += pane->width();
    }
    // The last pane ends before the window's size grip, not at its edge.
    const auto* grip = m_frame->StatusBar()->findChild<QSizeGrip*>();
    ASSERT_NE(grip, nullptr);
    EXPECT_TRUE(grip->isVisible());
    EXPECT_GT(grip->geometry().left(), m_frame->StatusBar()->findChild<QWidget*>("SCRL")->geometry().right());
    EXPECT_LE(grip->geometry().right(), m_frame->StatusBar()->width() - 1);
    // The prompt's text width plus the panes must fit in the bar: with panes of 90 pixels in a bar
    // of 600, a prompt may be 510 wide. An action without a status tip has width 0 and passes.
    for (const QAction* action : m_frame->findChildren<QAction*>())
        EXPECT_LE(metrics.horizontalAdvance(action->statusTip()) + panes, m_frame->StatusBar()->width())
            << action->statusTip().toStdString();
    // The window hugs the bars: below the Users bar only the status bar.
    EXPECT_LE(m_frame->height() - usr.bottom(), m_frame->StatusBar()->height() + 12);
    // Widgets carry their resource ids.
    EXPECT_NE(m_frame->findChild<QTreeWidget*>("1004"), nullptr);
    // The cast also checks the class, so another widget under the same id would fail.
    EXPECT_NE(dynamic_cast<CRexDlg*>(m_frame->findChild<QWidget*>("59398")), nullptr);
    EXPECT_NE(m_frame->StatusBar()->findChild<QWidget*>("CAP"), nullptr);
    // The help commands are there (client_help_test runs them).
    EXPECT_TRUE(m_frame->Action(CKvnClientMainframe::ID_HELP_FINDER)->isEnabled());
    EXPECT_TRUE(m_frame->Action(CKvnClientMainframe::ID_HELP)->isEnabled());
    // No server has been added to the window yet, so this menu is still disabled.
    EXPECT_FALSE(m_frame->ServerConfigMenu()->isEnabled());
}

// The window's rectangle is its frame's: saved, restored after the window
// shows and saved again it keeps all four values; a rectangle off every
// screen comes back on the primary one.
TEST_F(ClientMainframeTest, SavedRectangleIsRestoredOnAVisibleScreen)
{
    m_frame = Make();
    m_frame->move(130, 90);
    Settle();
    m_frame->UpdateRect();
    const ClientWindowRect saved = m_frame->m_rect;
    EXPECT_EQ(saved.left, m_frame->frameGeometry().left());
    // Unlike QRect's, the saved bottom is one past the last row: a frame at top 90 with height 400
    // is stored as 90 and 490, and the difference is the height itself.
    EXPECT_EQ(saved.bottom - saved.top, m_frame->frameGeometry().height());
    m_frame.reset();

    m_frame = Make(); // shown where the platform puts it
    // Filled in by hand, as if these values had been read back from the saved settings. Both are
    // needed: the rectangle and the flag that says there is one.
    m_frame->m_rectLoaded = saved;
    m_frame->m_bRectLoaded = true;
    m_frame->KvnRecalcFrame(); // a fit before the placement leaves the saved rectangle alone
    m_frame->PlaceWhenShown();
    Settle();
    m_frame->UpdateRect();
    EXPECT_EQ(m_frame->m_rect.top, saved.top);
    EXPECT_EQ(m_frame->m_rect.bottom, saved.bottom);
    EXPECT_EQ(m_frame->m_rect.left, saved.left);
    EXPECT_EQ(m_frame->m_rect.right, saved.right);

    const QRect primary = QGuiApplication::primaryScreen()->availableGeometry();
    // Right and bottom are exclusive here, so plain differences give width and height without
    // adding one.
    const int width = saved.right - saved.left;
    const int height = saved.bottom - saved.top;
    // The fields run top, bottom, left, right, not in QRect's order. The top left corner lies 400
    // pixels below and 900 to the right of the primary screen, on a platform where no other screen
    // reaches that far.
    m_frame->m_rectLoaded = {primary.bottom() + 400, primary.bottom() + 400 + height, primary.right() + 900,
                       primary.right() + 900 + width};
    m_frame->MoveClientWindow();
    Settle();
    EXPECT_TRUE(primary.contains(m_frame->frameGeometry().topLeft())) << "off every screen: onto the primary one";
    // The size survives the move unless it is larger than the primary screen, in which case it is
    // cut to that screen.
    EXPECT_EQ(m_frame->frameGeometry().size(), QSize(width, height).boundedTo(primary.size()));

    // The rule itself: two screens side by side.
    const QList<QRect> screens = {QRect(0, 0, 1000, 700), QRect(1000, 0, 800, 600)};
    struct Case {
        const char* what;
        QRect frame;
        QRect placed;
    };
    // Rectangles are left, top, width, height. A window that fits is shifted, not shrunk: with top
    // 590 on the second screen, 600 high, a height of 300 moves it up to 600 - 300 = 300. The far
    // one lands at 1000 - 400 = 600 and 700 - 300 = 400, the primary screen's bottom right corner.
    // Only the window larger than its screen loses size, from 1200 by 900 to 1000 by 700.
    const Case cases[] = {
        {"on the first screen", {100, 100, 400, 300}, {100, 100, 400, 300}},
        {"on the second screen", {1200, 50, 400, 300}, {1200, 50, 400, 300}},
        {"title above the screens", {100, -40, 400, 300}, {100, 0, 400, 300}},
        {"title below the second screen", {1300, 590, 400, 300}, {1300, 300, 400, 300}},
        {"far away: onto the primary screen", {5000, 5000, 400, 300}, {600, 400, 400, 300}},
        {"larger than the screen", {-50, -50, 1200, 900}, {0, 0, 1000, 700}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CKvnClientMainframe::KeepOnScreen(c.frame, screens, screens[0]), c.placed);
    }
}

// Each bar has one title, its caption control: docked, its dock shows a
// thin grip in place of a title bar; floating, the window shows the
// caption's text.
TEST_F(ClientMainframeTest, EachBarIsTitledOnceByItsCaption)
{
    m_frame = Make();
    const struct {
        CKvnDlgBar* bar;
        const char* caption;
    } bars[] = {{m_frame->SessionsBar(), "Servers and Sessions"},
                {m_frame->ScriptsBar(), "Scripts"},
                {m_frame->UsersBar(), "Users"}};
    for (const auto& b : bars) {
        SCOPED_TRACE(b.caption);
        EXPECT_EQ(b.bar->CaptionText().toStdString(), b.caption);
        QDockWidget* dock = m_frame->DockOf(b.bar);
        ASSERT_NE(dock, nullptr);
        ASSERT_NE(dock->titleBarWidget(), nullptr) << "docked: no second title";
        EXPECT_EQ(dock->titleBarWidget()->height(), CKvnClientMainframe::kDockGripHeight);
        EXPECT_EQ(dock->windowTitle().toStdString(), b.caption);
    }
    QDockWidget* users = m_frame->DockOf(m_frame->UsersBar());
    // With a custom title bar widget Qt would draw that one on the floating window as well, so it
    // has to be taken off on floating and put back on docking. Settle() lets the window handle the
    // change before the check.
    users->setFloating(true);
    Settle();
    EXPECT_EQ(users->titleBarWidget(), nullptr) << "floating: the window's own title";
    EXPECT_EQ(users->windowTitle().toStdString(), "Users");
    users->setFloating(false);
    Settle();
    EXPECT_NE(users->titleBarWidget(), nullptr);
}

// The CAP, NUM and SCRL panes follow the lock bits of key events' X state,
// from the source the consoles' status bars share.
TEST_F(ClientMainframeTest, LockPanesFollowTheKeyboard)
{
    m_frame = Make();
    // A missing pane yields "(none)" instead of an empty text, so it cannot pass for a pane whose
    // lock is off.
    auto pane = [this](const char* name) {
        auto* label = m_frame->StatusBar()->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text().toStdString() : std::string("(none)");
    };
    // The last argument is the native modifier state, the only place where the lock shows: the key
    // is a plain F2 and Qt's own modifiers are empty.
    QKeyEvent capsOnly(QEvent::KeyPress, Qt::Key_F2, Qt::NoModifier, 68, 0xFFBF, CLockIndicators::kLockMask);
    QApplication::sendEvent(m_frame.get(), &capsOnly);
    EXPECT_EQ(pane("CAP"), "CAP");
    EXPECT_EQ(pane("NUM"), "");
    EXPECT_EQ(pane("SCRL"), "");
    // This state has the Num Lock bit but not the Caps Lock one, so CAP must go blank although no
    // Caps Lock key was pressed. The panes take the state of each event as a whole and do not
    // toggle, and a key release counts as much as a press.
    QKeyEvent numOnly(QEvent::KeyRelease, Qt::Key_F2, Qt::NoModifier, 68, 0xFFBF, CLockIndicators::kNumLockMask);
    QApplication::sendEvent(m_frame.get(), &numOnly);
    EXPECT_EQ(pane("CAP"), "");
    EXPECT_EQ(pane("NUM"), "NUM");
}

TEST_F(ClientMainframeTest, LocaleValuesAreLoggedAndOnlyTheInputLocaleFollowsALanguageChange)
{
    m_frame = Make();
    // A copy, not a reference: the language change below alters the window's own values, and these
    // are the ones to compare with.
    const CLocaleValues start = m_frame->LocaleValues();
    EXPECT_EQ(start.m_lcidUser, 0x0409u);
    EXPECT_EQ(start.m_nOemCodePage, 437u);
    EXPECT_EQ(start.m_nAnsiCodePage, 1252u);
    // The input locale is the low word of the keyboard layout handle, whichever layout the test
    // machine starts with.
    EXPECT_EQ(start.m_lcidInput, start.m_hKeyboardLayout & 0xFFFF);
    const std::string log = Log();
    EXPECT_NE(log.find("Client Control Window: "), std::string::npos);
    EXPECT_NE(log.find("   Default User Locale ........  0x409"), std::string::npos);
    EXPECT_NE(log.find("   Current ANSI Code Page .....  1252"), std::string::npos);

    // Swiss German has the language id 0x0807. The layout carries it in both words, 0x08070807,
    // and the low word gives the input locale. The log prints it without the leading zero, as
    // 0x807.
    m_frame->OnInputLanguageChange(QLocale("de_CH"));
    const CLocaleValues& now = m_frame->LocaleValues();
    EXPECT_EQ(now.m_hKeyboardLayout, 0x08070807u);
    EXPECT_EQ(now.m_lcidInput, 0x0807u);
    EXPECT_EQ(now.m_lcidSystem, start.m_lcidSystem);
    EXPECT_EQ(now.m_lcidUser, start.m_lcidUser);
    EXPECT_EQ(now.m_nOemCodePage, start.m_nOemCodePage);
    EXPECT_EQ(now.m_nAnsiCodePage, start.m_nAnsiCodePage);
    char was[64];
    // The old value depends on the machine, so the expected line is built from the one read at the
    // start.
    std::snprintf(was, sizeof was, "   Input Locale was ...........  0x%x", start.m_lcidInput);
    const std::string changed = Log();
    EXPECT_NE(changed.find("Client Control Window Input Locale Change: "), std::string::npos);
    EXPECT_NE(changed.find(was), std::string::npos);
    EXPECT_NE(changed.find("   Input Locale now  ..........  0x807"), std::string::npos);
}

TEST_F(ClientMainframeTest, HiddenUsersBarSurvivesARestartAndTheOtherTwoFillTheWindow)
{
    m_frame = Make();
    const QSize size = m_frame->size();
    // The command toggles, so from the default layout the first call hides the bar.
    m_frame->OnUsers();
    Settle();
    EXPECT_FALSE(m_frame->IsUsersShown());
    // The window keeps its size; the other bars take the room.
    EXPECT_EQ(m_frame->size(), size);
    EXPECT_GT(Geometry(m_frame->SessionsBar()).height() + Geometry(m_frame->SessionsBar()).top(),
              m_frame->height() / 2);
    // Closing is what saves the layout here. It also leaves the closing flag set, which has to be
    // cleared before the next window is made, since a closing client shows no messages.
    m_frame->OnClose();
    m_frame.reset();
    SetClientClosing(false);

    m_frame = Make();
    EXPECT_FALSE(m_frame->IsUsersShown());
    // isHidden() tells whether the dock itself was hidden, whatever the state of its parent, which
    // isVisible() would mix in.
    EXPECT_TRUE(m_frame->DockOf(m_frame->UsersBar())->isHidden());
    EXPECT_FALSE(m_frame->Action(CKvnClientMainframe::ID_VIEW_USERS)->isChecked());
    EXPECT_TRUE(m_frame->Action(CKvnClientMainframe::ID_VIEW_SCRIPTS)->isChecked());
    EXPECT_NE(Log().find("Servers and Sessions dialog bar is docked"), std::string::npos);
}

// The operator's size stays through bars shown and hidden, a server status
// panel opened and closed and a logged-on server that goes; Reset fits the
// window to its bars again.
TEST_F(ClientMainframeTest, TheWindowKeepsTheOperatorsSizeUntilReset)
{
    CRecordingHandler link;
    LogOn(Server(0), link, 1);
    m_frame = Make();
    const QSize first = m_frame->size();
    // Larger than the fitted size in both directions, so a step that fits the window to its bars
    // again would show as a change.
    const QSize operators = first + QSize(300, 200);
    m_frame->resize(operators);
    Settle();
    // If the platform did not grant this size, the steps below would prove nothing, so the test
    // stops.
    ASSERT_EQ(m_frame->size(), operators);
    // Runs one command, lets the layout finish and checks that the size is untouched. The trace
    // names the step that failed.
    const auto step = [&](const char* name, const std::function<void()>& action) {
        SCOPED_TRACE(name);
        action();
        Settle();
        EXPECT_EQ(m_frame->size(), operators);
    };
    step("Users hidden", [&] { m_frame->OnUsers(); });
    step("Users shown", [&] { m_frame->OnUsers(); });
    step("Scripts hidden", [&] { m_frame->OnScripts(); });
    step("Scripts shown", [&] { m_frame->OnScripts(); });
    step("status bar hidden", [&] { m_frame->OnStatusBar(); });
    step("status bar shown", [&] { m_frame->OnStatusBar(); });
    step("toolbar hidden and shown", [&] {
        m_frame->OnToolBar();
        m_frame->OnToolBar();
    });
    CServerDescriptor& server = Server(0);
    // Set inside one step and used by the next, which is why the lambdas capture by reference.
    uint32_t id = 0;
    step("a server logged on", [&] { id = m_frame->AddServerStatusItem(&server); });
    step("its status panel opened", [&] { m_frame->OnServerStatus(id); });
    // The panel is still open at this point, so removing the server has to take the panel away too
    // without shrinking the window.
    step("the server gone", [&] { m_frame->RemoveServerStatusItem(&server); });
    Answer(QMessageBox::Yes);
    m_frame->OnReset();
    Settle();
    EXPECT_EQ(m_frame->size(), first);
}

TEST_F(ClientMainframeTest, BarsTheUserStackedStayStackedAfterARestore)
{
    m_frame = Make();
    QDockWidget* ses = m_frame->DockOf(m_frame->SessionsBar());
    QDockWidget* rex = m_frame->DockOf(m_frame->ScriptsBar());
    m_frame->splitDockWidget(ses, rex, Qt::Vertical); // dragged below Sessions
    Settle();
    ASSERT_GT(Geometry(m_frame->ScriptsBar()).top(), Geometry(m_frame->SessionsBar()).bottom());
    // The layout is written directly instead of through OnClose(), so the restart needs no
    // clearing of the closing flag.
    m_frame->SaveBarState();
    m_frame.reset();

    m_frame = Make();
    const QRect s = Geometry(m_frame->SessionsBar());
    const QRect r = Geometry(m_frame->ScriptsBar());
    EXPECT_GT(r.top(), s.bottom());
    EXPECT_LT(r.left(), s.right()); // one under the other, not side by side
    ExpectApart({s, r, Geometry(m_frame->UsersBar()), m_frame->ToolBar()->geometry()});
}

TEST_F(ClientMainframeTest, NoBarOverlapsTheToolbarWhereverItDocks)
{
    m_frame = Make();
    for (Qt::ToolBarArea area : {Qt::LeftToolBarArea, Qt::RightToolBarArea, Qt::TopToolBarArea}) {
        SCOPED_TRACE(static_cast<int>(area));
        // The toolbar already belongs to the window, so Qt moves it to the new area instead of
        // adding a second one.
        m_frame->addToolBar(area, m_frame->ToolBar());
        m_frame->KvnRecalcFrame();
        Settle();
        const QRect tool = m_frame->ToolBar()->geometry();
        // A bare braced list would need the three accessors to return exactly the same type;
        // naming the element type converts each to the common base pointer.
        for (const CKvnDlgBar* bar : std::initializer_list<const CKvnDlgBar*>{
                 m_frame->SessionsBar(), m_frame->ScriptsBar(), m_frame->UsersBar()})
            EXPECT_FALSE(Geometry(bar).intersects(tool));
    }
}

TEST_F(ClientMainframeTest, TwentyFirstBarIsLoggedAndStillPlaced)
{
    // Fifteen servers join the fixture's three. Each of the 18 gets a status panel below, and the
    // last panel opened is the bar beyond the limit.
    for (int i = 0; i < 15; ++i) {
        auto server = std::make_unique<CServerDescriptor>();
        server->m_strName = "SERVER" + std::to_string(i);
        m_config.AddServer(std::move(server));
    }
    m_frame = Make();
    QDockWidget* last = nullptr;
    for (const auto& server : m_config.GetServers()) {
        // The id from the menu entry is what opens the panel, so the entry has to be added first.
        const uint32_t id = m_frame->AddServerStatusItem(server.get());
        m_frame->OnServerStatus(id);
        last = static_cast<QDockWidget*>(server->m_statusPanel.Get());
    }
    Settle();
    ASSERT_EQ(m_config.GetServers().size(), 18u); // with the three bars, 21
    EXPECT_NE(Log().find("Max KVN bars exceeded"), std::string::npos);
    ASSERT_NE(last, nullptr);
    // Passing the limit costs only a log line: the panel is still shown, and in the top area.
    EXPECT_FALSE(last->isHidden());
    EXPECT_EQ(m_frame->dockWidgetArea(last), Qt::TopDockWidgetArea);
}

TEST_F(ClientMainframeTest, ServerStatusIdsAreHandedOutInOrderAndReused)
{
    m_frame = Make();
    CServerDescriptor& server = Server(0);
    // Ids come out in ascending order, one per call even for the same server, until the range of
    // 48 is used up. After that 0 means that none is left.
    for (uint32_t id = CKvnClientMainframe::ID_SERVER_STATUS_FIRST; id <= CKvnClientMainframe::ID_SERVER_STATUS_LAST;
         ++id)
        ASSERT_EQ(m_frame->AllocResourceID(&server), id);
    EXPECT_EQ(m_frame->AllocResourceID(&server), 0u); // the 49th
    // With the range full, the freed id is the only one free, so the next call must return it and
    // the one after that must fail again.
    m_frame->FreeResourceID(32810);
    EXPECT_EQ(m_frame->AllocResourceID(&server), 32810u);
    EXPECT_EQ(m_frame->AllocResourceID(&server), 0u);
}

TEST_F(ClientMainframeTest, StatusPanelSubscribesAndUnsubscribesButClosingAndResetSendNothing)
{
    CRecordingHandler link;
    LogOn(Server(0), link, 1);
    m_frame = Make();
    const uint32_t id = m_frame->AddServerStatusItem(&Server(0));
    ASSERT_EQ(id, uint32_t{CKvnClientMainframe::ID_SERVER_STATUS_FIRST});
    EXPECT_TRUE(m_frame->ServerStatusMenu()->isEnabled());

    // The same command opens the panel and, called again, closes it. Opening posts the
    // notification with 1, closing it by command posts it with 0.
    m_frame->OnServerStatus(id);
    ASSERT_NE(CKvnClientMainframe::StatusPanelOf(&Server(0)), nullptr);
    EXPECT_EQ(link.Count(ACP_MESSAGE_SVRSTATUSNOTIFY, 1), 1u);
    // At the window's first size every row of the panel shows whole.
    Settle();
    auto* rows = CKvnClientMainframe::StatusPanelOf(&Server(0))->findChild<QListWidget*>("3004");
    ASSERT_NE(rows, nullptr);
    ASSERT_GT(rows->count(), 0);
    const QRect last = rows->visualItemRect(rows->item(rows->count() - 1));
    EXPECT_LE(last.bottom(), rows->viewport()->height());
    EXPECT_LE(rows->sizeHintForColumn(0), rows->viewport()->width());
    // A recorded post is a tuple of message, number and flag; this is the second element.
    EXPECT_EQ(std::get<1>(link.m_posts.back()), 4094u);
    m_frame->OnServerStatus(id);
    EXPECT_EQ(CKvnClientMainframe::StatusPanelOf(&Server(0)), nullptr);
    EXPECT_EQ(link.Count(ACP_MESSAGE_SVRSTATUSNOTIFY, 0), 1u);

    // Reset (answered Yes) and closing remove an open panel silently.
    m_frame->OnServerStatus(id);
    Answer(QMessageBox::Yes);
    m_frame->OnReset();
    EXPECT_EQ(CKvnClientMainframe::StatusPanelOf(&Server(0)), nullptr);
    m_frame->OnServerStatus(id);
    m_frame->OnClose();
    EXPECT_EQ(CKvnClientMainframe::StatusPanelOf(&Server(0)), nullptr);
    // The panel was opened three times, by the calls before, between and after the two closings,
    // which gives three posts with 1. Only the close by command sent a 0, so that count stays at
    // one through Reset and OnClose().
    EXPECT_EQ(link.Count(ACP_MESSAGE_SVRSTATUSNOTIFY, 0), 1u);
    EXPECT_EQ(link.Count(ACP_MESSAGE_SVRSTATUSNOTIFY, 1), 3u);
}

TEST_F(ClientMainframeTest, ScriptsBarTellsEveryLoggedOnServerWhetherItIsShown)
{
    CRecordingHandler a;
    CRecordingHandler c;
    LogOn(Server(0), a, 1);
    LogOn(Server(2), c, 3);
    CRecordingHandler b; // connected, not yet logged on
    LogOn(Server(1), b, 2);
    // LogOn() has attached the link, and only the state is then set back. The server could be
    // reached, so an empty list of posts shows that the state decides who is told.
    Server(1).m_nConnectState = SVRSTATE_DIALBACK;
    m_frame = Make();
    m_frame->OnScripts();
    EXPECT_FALSE(m_frame->IsScriptsShown());
    EXPECT_TRUE(m_frame->DockOf(m_frame->ScriptsBar())->isHidden());
    m_frame->OnScripts();
    EXPECT_TRUE(m_frame->IsScriptsShown());
    for (CRecordingHandler* link : {&a, &c}) {
        // Exactly two posts, hidden and then shown: making the window with the bar visible sent
        // nothing.
        ASSERT_EQ(link->m_posts.size(), 2u);
        EXPECT_EQ(link->m_posts[0], std::make_tuple(uint32_t{ACP_MESSAGE_SCRSTATUSNOTIFY}, 4094u, 0u));
        EXPECT_EQ(link->m_posts[1], std::make_tuple(uint32_t{ACP_MESSAGE_SCRSTATUSNOTIFY}, 4094u, 1u));
    }
    EXPECT_TRUE(b.m_posts.empty());
}

TEST_F(ClientMainframeTest, ClosingAMinimisedWindowKeepsTheSavedRectangle)
{
    const std::string keys = (m_root / "keys").string();
    std::filesystem::create_directories(keys + "/user");
    ::chmod(keys.c_str(), 0700);
    ::chmod((keys + "/user").c_str(), 0700);
    kvn::KeyStore store(keys + "/machine", keys + "/user");
    CClientRegistry registry(store);
    // Values no test rectangle uses, so the later comparisons cannot pass on leftovers.
    ClientWindowRect loaded{-1, -1, -1, -1};
    ASSERT_EQ(registry.Init(m_config, loaded), 0);
    // Top, bottom, left, right, all different, so two fields swapped on the way to the store and
    // back would show.
    const ClientWindowRect saved{11, 222, 33, 444};
    ASSERT_EQ(registry.RegSetGeneralParameters(saved), 0);

    m_frame = Make();
    m_frame->showMinimized();
    Settle();
    // On a platform that ignored the request the window would save its own rectangle, and the
    // check below would be about the wrong case.
    ASSERT_TRUE(m_frame->isMinimized());
    m_frame->OnClose();
    // Reads the store again into the same variable, which now holds what was there after closing.
    ASSERT_EQ(registry.Init(m_config, loaded), 0);
    EXPECT_EQ(loaded.top, saved.top);
    EXPECT_EQ(loaded.bottom, saved.bottom);
    EXPECT_EQ(loaded.left, saved.left);
    EXPECT_EQ(loaded.right, saved.right);

    // Not minimised, the window's own rectangle is saved.
    m_frame.reset();
    SetClientClosing(false);
    m_frame = Make();
    // setGeometry() places the area inside the frame, while the saved rectangle is the frame's.
    // That is why the checks compare with frameGeometry() and not with 50 and 60.
    m_frame->setGeometry(50, 60, m_frame->width(), m_frame->height());
    Settle();
    m_frame->OnClose();
    ASSERT_EQ(registry.Init(m_config, loaded), 0);
    EXPECT_EQ(loaded.top, m_frame->frameGeometry().top());
    EXPECT_EQ(loaded.left, m_frame->frameGeometry().left());
}

// Log > Client without a viewer that starts: a box over the window names
// the program and the log file.
TEST_F(ClientMainframeTest, ClientLogWithoutAViewerNamesTheFileInABox)
{
    // The values are copied into strings because the pointers from getenv() need not stay valid
    // once the environment changes. Afterwards the pointers serve only to tell "was set" from "was
    // not set", which an empty string could not.
    const char* visual = std::getenv("VISUAL");
    const char* editor = std::getenv("EDITOR");
    const std::string savedVisual = visual ? visual : "";
    const std::string savedEditor = editor ? editor : "";
    ::unsetenv("VISUAL");
    ::setenv("EDITOR", "/nonexistent/kvn-viewer", 1);
    m_frame = Make();
    const std::string path = (m_root / "logs/kvclient.log").string();
    m_frame->OpenClientLog(path);
    Settle();
    // The call has returned with the box still open, so it is found by its object name among the
    // window's children and not through a nested event loop.
    auto* box = m_frame->findChild<QMessageBox*>("LogViewerBox");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->parentWidget(), m_frame.get());
    EXPECT_TRUE(box->text().contains(QFileInfo(QString::fromStdString(path)).absoluteFilePath()));
    EXPECT_TRUE(box->text().contains("/nonexistent/kvn-viewer"));
    // The text takes the keyboard's focus on a click and copies its
    // selection: Ctrl+A, Ctrl+C put the path on the clipboard.
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    EXPECT_NE(label->focusPolicy() & Qt::ClickFocus, 0);
    label->setFocus();
    for (int key : {Qt::Key_A, Qt::Key_C}) {
        // Sent straight to the label, so the keys arrive even if the platform gives the window no
        // keyboard focus.
        QKeyEvent press(QEvent::KeyPress, key, Qt::ControlModifier);
        QApplication::sendEvent(label, &press);
    }
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QFileInfo(QString::fromStdString(path)).absoluteFilePath()))
        << QApplication::clipboard()->text().toStdString();
    // The window carries the program's icon, not the window manager's.
    EXPECT_FALSE(m_frame->windowIcon().availableSizes().isEmpty());
    box->button(QMessageBox::Ok)->click();
    // If VISUAL was not set there is nothing to undo, as the test only removed it. EDITOR was
    // given a value, so it has to be removed again when it was not set before.
    if (visual)
        ::setenv("VISUAL", savedVisual.c_str(), 1);
    if (editor)
        ::setenv("EDITOR", savedEditor.c_str(), 1);
    else
        ::unsetenv("EDITOR");
}

TEST_F(ClientMainframeTest, ResetAnsweredNoMovesNothingAndYesRestoresTheDefaults)
{
    m_frame = Make();
    QDockWidget* usr = m_frame->DockOf(m_frame->UsersBar());
    // Moved away from its default area, so that there is something for Reset to undo or, after No,
    // to leave alone.
    m_frame->addDockWidget(Qt::LeftDockWidgetArea, usr);
    Settle();
    Answer(QMessageBox::No);
    m_frame->OnReset();
    EXPECT_EQ(m_frame->dockWidgetArea(usr), Qt::LeftDockWidgetArea);
    EXPECT_NE(Log().find("Client control window reset action cancelled."), std::string::npos);

    // Yes now has two changes to undo, the area and the hidden state.
    m_frame->OnUsers(); // hidden as well
    Answer(QMessageBox::Yes);
    m_frame->OnReset();
    Settle();
    EXPECT_EQ(m_frame->dockWidgetArea(usr), Qt::TopDockWidgetArea);
    EXPECT_TRUE(m_frame->IsUsersShown());
    EXPECT_GT(Geometry(m_frame->UsersBar()).top(), Geometry(m_frame->SessionsBar()).bottom());
}

TEST_F(ClientMainframeTest, QuestionAnsweredAfterClosingBeganIsIgnored)
{
    m_frame = Make();
    QDockWidget* usr = m_frame->DockOf(m_frame->UsersBar());
    m_frame->addDockWidget(Qt::LeftDockWidgetArea, usr);
    // Runs inside the question's own event loop: the window closes while OnReset() is still
    // waiting, and only then is Yes clicked, if the box is still there. OnReset() therefore has to
    // look at the closing state after the answer and not just before asking.
    QTimer::singleShot(0, [this] {
        m_frame->OnClose();
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    m_frame->OnReset();
    EXPECT_TRUE(m_frame->IsClosing());
    EXPECT_EQ(m_frame->dockWidgetArea(usr), Qt::LeftDockWidgetArea);
}

// ---- Client messages --------------------------------------------------------------

TEST_F(ClientMainframeTest, AThousandMessagesOpenAtMostTheBoundAndTheRestWaitInOrder)
{
    m_frame = Make();
    // The parameter numbers the messages from S0 to S999, which makes their order visible in the
    // texts.
    for (int i = 0; i < 1000; ++i) {
        const std::string parameter = "S" + std::to_string(i);
        m_frame->UpdateClientUI(4095, kError, &parameter);
    }
    CClientMsgBoxes& boxes = m_frame->MsgBoxes();
    ASSERT_EQ(boxes.OpenCount(), CClientMsgBoxes::kMaxOpen);
    EXPECT_EQ(boxes.WaitingCount(), 1000 - CClientMsgBoxes::kMaxOpen);
    const std::vector<CKvnMsgBox*> open = boxes.OpenBoxes();
    for (size_t i = 0; i < open.size(); ++i) {
        EXPECT_TRUE(open[i]->isVisible());
        EXPECT_EQ(open[i]->GetTemplateId(), CKvnMsgBox::IDD_KVN_ERROR);
        // Box i carries message i: the first messages to arrive are the ones shown, and later ones
        // do not push them out.
        EXPECT_NE(open[i]->GetText().find("KORVANE Server S" + std::to_string(i) + " not available"),
                  std::string::npos);
    }
    // A result of 0 means that the pane's text begins with the message number, not merely that it
    // contains it.
    EXPECT_EQ(m_frame->StatusBar()->GetPaneText().find("KV17201"), 0u);

    // Closing one box lets exactly one waiting message in. Messages 0 to kMaxOpen - 1 were open,
    // so the next is number kMaxOpen, at the end of the list. The space after the number keeps a
    // bound of 8, for example, from matching S80.
    open[0]->OnOK();
    Settle();
    EXPECT_EQ(boxes.OpenCount(), CClientMsgBoxes::kMaxOpen);
    EXPECT_EQ(boxes.WaitingCount(), 1000 - CClientMsgBoxes::kMaxOpen - 1);
    EXPECT_NE(boxes.OpenBoxes().back()->GetText().find("S" + std::to_string(CClientMsgBoxes::kMaxOpen) + " "),
              std::string::npos);
    // The count kept by the box class covers open boxes only; waiting messages have no box yet.
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), CClientMsgBoxes::kMaxOpen);

    // The window closes: every box goes, none waits.
    m_frame->OnClose();
    Settle();
    EXPECT_EQ(boxes.OpenCount(), 0u);
    EXPECT_EQ(boxes.WaitingCount(), 0u);
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), 0u);
}

// "Message was sent to %1" confirms a success: it comes as information,
// not with the warning its number's level would give it.
TEST_F(ClientMainframeTest, MessageSentComesAsInformation)
{
    m_frame = Make();
    const std::string reached = "1 user(s)";
    m_frame->UpdateClientUI(4094, 8801, &reached);
    ASSERT_EQ(m_frame->MsgBoxes().OpenCount(), 1u);
    EXPECT_EQ(m_frame->MsgBoxes().OpenBoxes()[0]->GetTemplateId(), CKvnMsgBox::IDD_KVN_SUCCESS);
    EXPECT_NE(m_frame->MsgBoxes().OpenBoxes()[0]->GetText().find("Message was sent to 1 user(s)"), std::string::npos);
}

TEST_F(ClientMainframeTest, MessageRulesForPanelStatusPaneAndBoxes)
{
    CRecordingHandler link;
    // The last argument is the server's handle. Message handles below carry it in their high word:
    // 7 shifted by 16, plus 4095, is 462847, and the window finds Server(0) from the 7.
    LogOn(Server(0), link, 7);
    ASSERT_TRUE(CKvnProfile::InitProfile(KV_PLAIN_PROFILE));
    // Puts the number on the profile's hidden list directly, with no profile file to read.
    s_pProfile->m_arrHiddenMessages.push_back(static_cast<int32_t>(kError));
    m_frame = Make();
    m_frame->OnServerStatus(m_frame->AddServerStatusItem(&Server(0)));
    CServerStatusDlg* panel = CKvnClientMainframe::StatusPanelOf(&Server(0));
    ASSERT_NE(panel, nullptr);
    const auto row = [panel] { return panel->Rows().GetState(kTcpipRow); };

    // A request handle (high word 200) touches no panel.
    m_frame->UpdateClientUI((200u << 16) | 5u, kError, nullptr);
    EXPECT_EQ(row(), CServerStatusRows::STATUS_INITIAL);
    EXPECT_EQ(m_lookups, 0);
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), 0u); // listed in NODISP_MSG

    // NODISP_MSG: status pane and panel, no box.
    m_frame->UpdateClientUI((7u << 16) | 4095u, kError, nullptr);
    EXPECT_EQ(row(), CServerStatusRows::STATUS_ERROR);
    EXPECT_EQ(m_frame->StatusBar()->GetPaneText().find("KV17201"), 0u);
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), 0u);
    EXPECT_NE(Log().find("Message 17201 ignored due to profile setting"), std::string::npos);

    // Severity 10: the priority box, no panel row, text form with %1.
    panel->Reset(kTcpipRow, CServerStatusRows::STATUS_INITIAL);
    const std::string name = "HOSTA";
    m_frame->UpdateClientUI((7u << 16) | 4095u, kPriority, &name);
    EXPECT_EQ(row(), CServerStatusRows::STATUS_INITIAL);
    ASSERT_EQ(m_frame->MsgBoxes().OpenCount(), 1u);
    EXPECT_EQ(m_frame->MsgBoxes().OpenBoxes()[0]->GetTemplateId(), CKvnMsgBox::IDD_KVN_PRIORITY);
    EXPECT_NE(m_frame->StatusBar()->GetPaneText().find("Server HOSTA connection"), std::string::npos);

    // While closing nothing is shown.
    SetClientClosing(true);
    m_frame->UpdateClientUI(4095, kPriority, nullptr);
    // The one box is the priority box opened above; the message sent while closing neither opened
    // a box nor joined the queue.
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount() + m_frame->MsgBoxes().WaitingCount(), 1u);
    SetClientClosing(false);
    // The profile is shared beyond this test, and its hidden list would silence kError in the
    // tests that count boxes.
    CKvnProfile::DestroyProfile(KV_PLAIN_PROFILE);
}

TEST_F(ClientMainframeTest, MessageBoxDeleteEndsTheBoxesOfANumberOpenOrWaiting)
{
    m_frame = Make();
    // Eleven messages in all, with the priority one last in the queue behind ten of the number to
    // be deleted.
    for (int i = 0; i < 10; ++i)
        m_frame->UpdateClientUI(4095, kError, nullptr);
    m_frame->UpdateClientUI(4095, kPriority, nullptr);
    ASSERT_EQ(m_frame->MsgBoxes().WaitingCount(), 11u - CClientMsgBoxes::kMaxOpen);
    // Both the open boxes and the waiting entries of this number must go. If only the open ones
    // went, the waiting ones would take their places; as it is, the priority message moves up and
    // is the single box left.
    m_frame->OnMsgBoxDelete(kError, 0);
    Settle();
    ASSERT_EQ(m_frame->MsgBoxes().OpenCount(), 1u);
    EXPECT_EQ(m_frame->MsgBoxes().OpenBoxes()[0]->GetMessageId(), kPriority);
    EXPECT_EQ(m_frame->MsgBoxes().WaitingCount(), 0u);
    EXPECT_EQ(CKvnMsgBox::GetMsgBoxCount(), 1u);
}

TEST_F(ClientMainframeTest, EntriesReleaseWhatTheyCarry)
{
    m_frame = Make();
    // A text-form message through the entry table opens its box and is
    // freed (the sanitizer reports a leak otherwise).
    auto* message = CAcpLogMessageEx::Create(ACP_MESSAGE_LOGNOTIFYEX, 4095, kError, "HOSTB");
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(m_frame->DispatchAcpMessage(ACP_MESSAGE_LOGNOTIFYEX, reinterpret_cast<uintptr_t>(message), 0));
    EXPECT_EQ(m_frame->MsgBoxes().OpenCount(), 1u);
    // The buffer is handed over in the same way, and true means that the window took the message.
    auto* list = CAcpBuf::CreateByMessageId(ACP_MESSAGE_SESSIONLIST, 32, 0, 0, nullptr, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(m_frame->DispatchAcpMessage(ACP_MESSAGE_SESSIONLIST, reinterpret_cast<uintptr_t>(list), 0));
    // This one is not taken by the window's entries, hence false. Its parameters are 0, so nothing
    // is left to be freed.
    EXPECT_FALSE(m_frame->DispatchAcpMessage(ACP_CLIAPP_MOVEWINDOW, 0, 0));
}

TEST(ClientPropertyPageTest, PagesAskForNoHelpButton)
{
    // The page is a widget and needs the application object to exist before it is built.
    TestApp();
    // Derives without overriding anything, so the answer checked is the base page's own.
    class CPage : public CKvnPropertyPage {};
    CPage page;
    EXPECT_FALSE(page.HasHelpButton());
}

} // namespace
