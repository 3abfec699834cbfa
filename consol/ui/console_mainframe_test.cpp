// The console frame with a fake link on the offscreen platform: menus by
// keypad type, bars and their descriptor state, the telnet commands with
// the connect dialogs, placement, closing, the buffer dump and the boxes
// of telnet answers.
#include "acp/acp_msg_session.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_help_window.h"
#include "basui/ui/lock_indicators.h"
#include "basui/ui/title_width.h"
#include "client/session_descriptor.h"
#include "consol/screen_save.h"
#include "consol/ui/connect_dialogs.h"
#include "consol/ui/console_icons.h"
#include "consol/ui/console_mainframe.h"
#include "consol/ui/gui_rig.h"
#include "consol/ui/host_session_view.h"
#include "platform/version_block.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPageLayout>
#include <QPageSize>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QScreen>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QWindow>

#include <fstream>
#include <set>
#include <span>
#include <sstream>

namespace {

using namespace consolgui;

// One telnet request as the frame sent it to the server, copied field by field out of the message
// so a test can check it after the message is gone. protocol holds the message's emulation type
// and echo its flag.
struct Extended {
    uint32_t id;
    uint32_t operation;
    std::string host;
    std::string lu;
    uint32_t port;
    uint32_t protocol;
    uint32_t echo;
};

// A console frame wired to callbacks that record instead of sending: immediate messages land in
// sent, extended ones in extended, and the deselect and move-window requests only count. The
// document, the input and sent come from DocRig. The optional arguments fill the parts of the
// frame's context that not every console has: the dump switch, the REXX geometry, the About
// command and the printer.
struct FrameRig : DocRig {
    explicit FrameRig(uint32_t keypad, bool dumpButton = false,
                      std::function<void(CSessionDescriptor&, const CConsoleMainframe&)> rexx = {},
                      std::function<void()> about = {}, QPrinter* printer = nullptr)
        : DocRig(25, 80, keypad), descriptor(nullptr, "SESS", 9)
    {
        // The document gets the descriptor's address, so a state the frame writes to its
        // descriptor can be read back from the rig's member. The 9 given here and to the
        // descriptor's constructor is the hAcp that the buffer dump test expects.
        doc->SetSession(&descriptor, "SESS", 3, 9);
        doc->OnNewDocument(25, 80, keypad, 0);
        ConsoleFrameContext context;
        // The callbacks capture this and look at the rig's members at the time of the call. The
        // frame must therefore not outlive the rig, and the rig must stay at its address.
        context.document = [this] { return doc.get(); };
        context.input = &input;
        context.postImmediate = [this](uint32_t id, uint32_t hAcp, uint32_t lParam) {
            sent.push_back({id, hAcp, lParam});
            return true;
        };
        context.postExtended = [this](uint32_t id, CAcpBuf* message) {
            // The cast is unchecked and assumes a telnet operation. If the frame comes to send
            // another kind of extended message, test the id before casting.
            auto* op = static_cast<CAcpTelnetOperation*>(message);
            extended.push_back({id, op->GetOperation(), op->GetHostName(), op->GetLUName(), op->GetPort(),
                                op->GetEmulationType(), op->GetFlag()});
            // The message was handed over, so this callback owns it and releases it even though
            // nothing is sent. The fields are copied first because the message may not be touched
            // after the release.
            message->Release(1);
            return true;
        };
        context.deselect = [this] { ++deselects; };
        context.serverName = "SERVER1";
        context.bufferDumpButton = dumpButton;
        context.rexxGeometry = std::move(rexx);
        context.about = std::move(about);
        context.postMoveWindow = [this] { ++moveWindows; };
        // Without a printer the callback stays empty instead of returning null, which is the case
        // in which the view keeps a printer of its own.
        if (printer)
            context.printer = [printer] { return printer; };
        frame = std::make_unique<CConsoleMainframe>(context);
        // The document must know its frame before Opened() runs and before the first screen
        // arrives, or what they report to the frame would go nowhere. The blank screen then gives
        // each test a defined starting content.
        doc->SetFrame(frame.get());
        frame->Opened();
        Screen(Blank(), 0);
    }
    ~FrameRig()
    {
        // The document lives in the base class and outlives the frame, so it has to drop its
        // pointer first. Otherwise anything it reported from here on would reach a frame that is
        // closing or already destroyed.
        doc->SetFrame(nullptr);
        frame->Close();
    }
    // Returns the shown titles in menu bar order, ampersands included. A hidden action is still
    // listed by actions(), so the visibility test is what separates the menus of this keypad type
    // from the rest.
    QStringList VisibleMenus() const
    {
        QStringList out;
        for (QAction* a : frame->menuBar()->actions())
            if (a->isVisible())
                out << a->text();
        return out;
    }
    // Plays the server's side: builds a telnet message and gives it to the document as if it had
    // just arrived. It does not pass through the frame's callbacks, so it adds nothing to
    // extended. The ASSERT leaves only this helper; the calling test would go on.
    void Telnet(uint32_t op, const char* host, const char* lu = "", uint32_t port = 23, uint8_t echo = 0)
    {
        CAcpTelnetOperation* m = CAcpTelnetOperation::Create(0, op, host, lu, port, 0, 0, 0, echo);
        ASSERT_NE(m, nullptr);
        doc->TelnetOperation(*m);
        // The document only borrowed the message by reference, so the reference from Create() is
        // given back here.
        m->Release(1);
    }
    // Runs the event loop until the active modal widget is of type T, for at most 200 rounds, then
    // gives null. There is no pause between rounds, so it waits for queued events and not for
    // time. The search covers the whole application, which is why tests close each box before they
    // look for the next one. Callers must check for null.
    template <class T>
    T* Modal() const
    {
        for (int i = 0; i < 200; ++i) {
            if (auto* w = dynamic_cast<T*>(QApplication::activeModalWidget()))
                return w;
            QApplication::processEvents();
        }
        return nullptr;
    }

    CSessionDescriptor descriptor;
    std::vector<Extended> extended;
    int deselects = 0;
    int moveWindows = 0;
    // Declared last so that it is destroyed first, while the descriptor, the lists and the
    // counters its callbacks use still exist.
    std::unique_ptr<CConsoleMainframe> frame;
};

TEST(ConsoleMainframe, MenusByKeypad)
{
    struct Case {
        uint32_t keypad;
        std::vector<int> menus;
    };
    using M = CConsoleMainframe;
    // Positions are listed in menu bar order, since the comparison is by sequence. Type 99 stands
    // for a type without a rule of its own and keeps all eight menus, while 7, 13, 14 and 17 are
    // left with File, View and Help.
    const Case cases[] = {
        {1, {M::kFile, M::kView, M::kTelnet, M::kHelp}},
        {7, {M::kFile, M::kView, M::kHelp}},
        {8, {M::kFile, M::kView, M::kHp, M::kHelp}},
        {9, {M::kFile, M::kView, M::kTandem, M::kHelp}},
        {13, {M::kFile, M::kView, M::kHelp}},
        {14, {M::kFile, M::kView, M::kHelp}},
        {15, {M::kFile, M::kView, M::k3270, M::kHelp}},
        {16, {M::kFile, M::kView, M::k3270, M::kTn3270, M::kHelp}},
        {17, {M::kFile, M::kView, M::kHelp}},
        {99, {M::kFile, M::kView, M::k3270, M::kHp, M::kTandem, M::kTelnet, M::kTn3270, M::kHelp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keypad);
        EXPECT_EQ(CConsoleMainframe::MenusOfKeypad(c.keypad), c.menus);
    }

    FrameRig tn(16);
    EXPECT_EQ(tn.VisibleMenus(),
              (QStringList{"&File", "&View", "&3270 Special Keys", "&Telnet 3270", "&Help"}));
    // Types 15 and 16 share the 3270 menu but not its content: 16 shows five entries and 15 shows
    // 28. The entries not meant for a type stay in the menu and are hidden, so only the visible
    // ones are collected.
    QStringList keys;
    for (QAction* a : tn.frame->Menu(CConsoleMainframe::k3270)->actions())
        if (a->isVisible())
            keys << a->text();
    EXPECT_EQ(keys, (QStringList{"Clear", "PA1", "PA2", "PA3", "Reset"}));

    FrameRig full(15);
    int shown = 0;
    for (QAction* a : full.frame->Menu(CConsoleMainframe::k3270)->actions())
        shown += a->isVisible() ? 1 : 0;
    // The loop counts each visible action, so a visible separator would count as well. Adding one
    // to this menu changes the number.
    EXPECT_EQ(shown, 28);
    EXPECT_FALSE(full.frame->Action(CConsoleMainframe::ID_FIELD_MARK)->isEnabled());
    EXPECT_FALSE(full.frame->Action(CConsoleMainframe::ID_ISTEP)->isEnabled());
    // A keypad menu command sends its key.
    full.sent.clear();
    full.frame->Action(42804)->trigger();
    // The list was cleared just before, so one entry means that the command sent exactly one
    // message. The key is in the low 16 bits of lParam, hence the mask below.
    ASSERT_EQ(full.sent.size(), 1u);
    EXPECT_EQ(full.sent[0].lParam & 0xFFFF, 0xE220u);
}

TEST(ConsoleMainframe, BarsAndTheDescriptor)
{
    FrameRig rig(1, true);
    const int ncy = rig.frame->NonClientHeight();
    // Two frame edges of 4, the caption, the menu, the status bar and the toolbar make 8 + 23 + 20
    // + 22 + 30 = 103. Hiding the toolbar leaves 73, and hiding the status bar too leaves 51,
    // which is the 52 less checked further down.
    EXPECT_EQ(ncy, 2 * 4 + 23 + 20 + 22 + 30);
    const int minHeight = rig.frame->MinimumWindowSize().height();
    rig.frame->Action(CConsoleMainframe::ID_VIEW_TOOLBAR)->trigger();
    EXPECT_EQ(rig.frame->NonClientHeight(), ncy - 30);
    // The smallest window height has to be worked out again when a bar goes, or the user could not
    // shrink the window by the 30 pixels that were freed.
    EXPECT_EQ(rig.frame->MinimumWindowSize().height(), minHeight - 30);
    EXPECT_EQ(rig.descriptor.m_nToolBar, 0u) << "the state is in the descriptor at once";
    EXPECT_FALSE(rig.frame->ToolBar()->isVisible());
    rig.frame->Action(CConsoleMainframe::ID_VIEW_STATUS_BAR)->trigger();
    EXPECT_EQ(rig.descriptor.m_nStatusBar, 0u);
    EXPECT_EQ(rig.frame->NonClientHeight(), ncy - 52);
    kvn::consol::ConsolePlacement placement;
    // The placement must report the same bar states as the descriptor, here with both bars hidden.
    ASSERT_TRUE(rig.frame->GetPlacement(placement));
    EXPECT_EQ(placement.toolBar, 0u);
    EXPECT_EQ(placement.statusBar, 0u);
    EXPECT_EQ(placement.windowSize, "Win");

    // The buffer dump button of -B.
    QAction* dump = rig.frame->Action(CConsoleMainframe::ID_BUFFER_DUMP);
    ASSERT_NE(dump, nullptr);
    EXPECT_TRUE(rig.frame->ToolBar()->actions().contains(dump));
    rig.sent.clear();
    dump->trigger();
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].id, uint32_t{ACP_MESSAGE_DUMPBUFFER});
    EXPECT_EQ(rig.sent[0].hAcp, 9u);
    FrameRig plain(1);
    // Without the switch the action is not merely hidden but does not exist, so Action() gives
    // null for this id and a caller has to allow for that.
    EXPECT_EQ(plain.frame->Action(CConsoleMainframe::ID_BUFFER_DUMP), nullptr);
}

TEST(ConsoleMainframe, RexxPlacement)
{
    const QSize maximum(1280, 1000);
    const QSize defaults(700, 500);
    CSessionDescriptor first;
    first.m_nLeft = 100;
    first.m_nRight = 800;
    first.m_nTop = 50;
    first.m_nBottom = 550;
    first.m_nToolBar = 0;
    CSessionDescriptor next;
    // The empty window rectangle is not used, because first has a saved one. Moving 100..800 by
    // 50..550 on by 25 gives 125..825 by 75..575, so the size stays 700 by 500. The hidden toolbar
    // is carried over with the rectangle.
    CConsoleMainframe::RexxWindowPosition(first, {}, maximum, defaults, next);
    EXPECT_EQ(next.m_nLeft, 125);
    EXPECT_EQ(next.m_nRight, 825);
    EXPECT_EQ(next.m_nTop, 75);
    EXPECT_EQ(next.m_nBottom, 575);
    EXPECT_EQ(next.m_nToolBar, 0u);

    // One step further the right edge would be 1260 + 25 = 1285, beyond the maximum of 1280, so
    // the console starts again at 0 and ends at the default width of 700. Only the horizontal
    // limit is crossed here.
    first.m_nLeft = 560;
    first.m_nRight = 1260;
    CConsoleMainframe::RexxWindowPosition(first, {}, maximum, defaults, next);
    EXPECT_EQ(next.m_nLeft, 0) << "past the maximum width: the left edge";
    EXPECT_EQ(next.m_nRight, 700) << "with the default width";

    // A descriptor without a saved rectangle makes the previous window's rectangle count. Left is
    // 10 + 25 = 35, and right is 35 + 600 = 635: left plus width, not QRect::right(), which is one
    // pixel less.
    CSessionDescriptor unsaved;
    CConsoleMainframe::RexxWindowPosition(unsaved, QRect(10, 20, 600, 400), maximum, defaults, next);
    EXPECT_EQ(next.m_nLeft, 35);
    EXPECT_EQ(next.m_nTop, 45);
    EXPECT_EQ(next.m_nRight, 635);
    EXPECT_EQ(next.m_nBottom, 445);
}

// A console opens inside the screen's available area, frame included, and
// the next one 25 pixels right of and below it rather than on top of it; a
// saved place partly off the screen is moved in and a saved size too big
// for it made to fit.
TEST(ConsoleMainframe, OpensInsideTheScreenCascadedFromTheLast)
{
    // The order matters: the second console takes its place from the first, which must still be
    // open at that moment.
    FrameRig first(1);
    FrameRig second(1);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const FrameRig* rig : {&first, &second}) {
        EXPECT_TRUE(area.contains(rig->frame->frameGeometry()))
            << rig->frame->frameGeometry().x() << "," << rig->frame->frameGeometry().y() << " "
            << rig->frame->frameGeometry().width() << "x" << rig->frame->frameGeometry().height();
    }
    // geometry() leaves the window frame out, unlike the frameGeometry() used above for the screen
    // check. Comparing the same kind of rectangle on both sides keeps the 25 pixels free of frame
    // sizes.
    EXPECT_EQ(second.frame->geometry().topLeft(), first.frame->geometry().topLeft() + QPoint(25, 25));

    CSessionDescriptor saved;
    // Starts 100 pixels before the right edge with a width of 400, so about 300 pixels hang over
    // the side, and about 250 below the bottom. The window fits the screen as a whole, so it must
    // be moved without losing its size.
    saved.m_nLeft = area.right() - 100;
    saved.m_nTop = area.bottom() - 50;
    saved.m_nRight = saved.m_nLeft + 400;
    saved.m_nBottom = saved.m_nTop + 300;
    second.frame->MoveWindow(saved);
    EXPECT_TRUE(area.contains(second.frame->frameGeometry()));
    EXPECT_EQ(second.frame->geometry().size(), QSize(400, 300));
    // Wider and taller than the available area by 200 pixels and starting 30 to the left of it.
    // Moving alone cannot make this fit, so the size must shrink; the test asks only that the
    // window with its frame ends up inside.
    saved.m_nLeft = area.left() - 30;
    saved.m_nTop = area.top();
    saved.m_nRight = saved.m_nLeft + area.width() + 200;
    saved.m_nBottom = saved.m_nTop + area.height() + 200;
    second.frame->MoveWindow(saved);
    EXPECT_TRUE(area.contains(second.frame->frameGeometry()));
}

// Alt+T and Alt+H open a telnet console's Telnet and Help menus (the
// menus its keypad does not show take no Alt letter); a menu opened with
// the mouse and closed with Esc gives the keys back to the session, so a
// letter then typed goes to the host and chooses no menu command.
TEST(ConsoleMainframe, AltLettersOpenTheMenusAndEscReturnsTheKeysToTheSession)
{
    FrameRig rig(1);
    rig.frame->UpdateMenu(1);
    // Keys are sent to the native window and not to a widget, so Qt picks the receiver by popup
    // and focus as it does for a real key. Sending them to the view directly would prove nothing
    // about who holds the keyboard.
    QWindow* window = rig.frame->windowHandle();
    ASSERT_NE(window, nullptr);
    rig.frame->activateWindow();
    // Qt matches menu letters only in the active window, so without this wait the first Alt key
    // could be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(rig.frame.get()));
    const struct {
        Qt::Key key;
        const char* menu;
    } letters[] = {{Qt::Key_T, "&Telnet"}, {Qt::Key_H, "&Help"}};
    for (const auto& c : letters) {
        SCOPED_TRACE(c.menu);
        QTest::keyClick(window, c.key, Qt::AltModifier);
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
        auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(popup, nullptr);
        EXPECT_EQ(popup->title(), c.menu);
        QTest::keyClick(popup, Qt::Key_Escape);
        // The popup has to be gone before the next round, since an open menu takes all keys and
        // the next Alt letter would go to it.
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }));
    }

    // The Telnet menu by a click on its title, closed with Esc.
    QAction* telnet = nullptr;
    for (QAction* a : rig.frame->menuBar()->actions())
        if (a->text() == "&Telnet")
            telnet = a;
    ASSERT_NE(telnet, nullptr);
    const QPoint title = rig.frame->menuBar()->actionGeometry(telnet).center();
    // The title's position is relative to the menu bar, while the click is given in coordinates of
    // the frame's window, so it is mapped first.
    QTest::mouseClick(window, Qt::LeftButton, {}, rig.frame->menuBar()->mapTo(rig.frame.get(), title));
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }));
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    QTest::keyClick(popup, Qt::Key_Escape);
    (void)QTest::qWaitFor([&rig] { return QApplication::focusWidget() != rig.frame->menuBar(); });
    // Cleared only after the menu has closed, so that whatever is counted below comes from the two
    // keys that follow.
    rig.sent.clear();
    // If the menu bar still had the keyboard, the letter would be taken as a menu choice and
    // Return would run the chosen entry. The checks for a popup and a modal box would then catch
    // it.
    QTest::keyClick(window, Qt::Key_D);
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no menu command ran";
    EXPECT_GE(rig.sent.size(), 2u) << "both keys went to the host";
}

// Every entry of the menus a telnet console shows (File's Save to Close
// among them) has an underlined letter of its own within its menu.
TEST(ConsoleMainframe, MenuEntriesHaveLettersOfTheirOwn)
{
    FrameRig rig(1);
    rig.frame->UpdateMenu(1);
    int menus = 0;
    for (QAction* title : rig.frame->menuBar()->actions()) {
        // Hidden menus are skipped: the user cannot open them here, so their letters cannot clash
        // with anything.
        if (!title->isVisible() || !title->menu())
            continue;
        ++menus;
        SCOPED_TRACE(title->text().toStdString());
        QString letters;
        for (QAction* entry : title->menu()->actions()) {
            if (entry->isSeparator() || !entry->isVisible())
                continue;
            const QString text = entry->text();
            const int mark = text.indexOf('&');
            // The second condition keeps at() below within the text when the ampersand is the last
            // character. For \"&Telnet\" the mark is at 0 and the letter is t.
            ASSERT_TRUE(mark >= 0 && mark + 1 < text.size()) << text.toStdString() << " has no letter";
            // Menu letters ignore case, so both are compared in lower case; S and s in one menu
            // would be a clash. The collected letters start empty for each menu, as two menus may
            // share a letter.
            const QChar letter = text.at(mark + 1).toLower();
            EXPECT_FALSE(letters.contains(letter)) << text.toStdString() << " shares its letter";
            letters += letter;
        }
    }
    // Guards against an empty pass: if no menu were visible, the loop would check nothing and
    // still succeed.
    EXPECT_EQ(menus, 4) << "File, View, Telnet, Help";
}

TEST(ConsoleMainframe, RexxConsoleTakesItsGeometryAndBars)
{
    int asked = 0;
    // The frame asks for the geometry while it is being set up. Its maximum size must be known by
    // then, because the position of the next REXX console is worked out against it.
    FrameRig rexx(14, false, [&](CSessionDescriptor& d, const CConsoleMainframe& frame) {
        ++asked;
        EXPECT_GT(frame.MaximumWindowSize().width(), 0);
        d.m_nLeft = 30;
        d.m_nRight = 730;
        d.m_nTop = 40;
        d.m_nBottom = 540;
        d.m_nToolBar = 0;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(rexx.frame->IsToolBarShown()) << "the bars follow the descriptor";
    EXPECT_TRUE(rexx.frame->IsStatusBarShown());
    // The saved rectangle runs from 30 to 730 and from 40 to 540, which gives 700 by 500. It
    // replaces the default size that would otherwise come from the screen and the font.
    EXPECT_EQ(rexx.frame->DefaultWindowSize(), QSize(700, 500)) << "the saved size";
    EXPECT_EQ(rexx.moveWindows, 1) << "placed from the descriptor once shown";
    // This console also has a geometry callback, so an unchanged count shows that the keypad type
    // decides and not whether the callback was given.
    FrameRig telnet(1, false, [&](CSessionDescriptor&, const CConsoleMainframe&) { ++asked; });
    EXPECT_EQ(asked, 1) << "only REXX consoles";
}

TEST(ConsoleMainframe, ClosingAsksForTheDeselectOrEndsThePreview)
{
    FrameRig rig(1);
    rig.frame->View()->FilePrintPreview();
    auto* preview = rig.frame->View()->findChild<QPrintPreviewDialog*>();
    ASSERT_NE(preview, nullptr);
    EXPECT_TRUE(rig.frame->View()->IsPrintPreview());
    // This is QWidget's close(), the way a user closes the window. Close() with a capital, as in
    // the rig's destructor, is the console's own call and ends the window for good.
    rig.frame->close();
    EXPECT_EQ(rig.deselects, 0) << "closing during the preview ends the preview only";
    EXPECT_FALSE(rig.frame->View()->IsPrintPreview());
    EXPECT_TRUE(rig.frame->isVisible());
    // Lets events left over from the end of the preview run, so the second close meets a frame
    // that is back to normal.
    QApplication::processEvents();
    rig.frame->close();
    EXPECT_EQ(rig.deselects, 1);
    EXPECT_TRUE(rig.frame->isVisible()) << "the window stays until the console shuts down";
}

// Print and Print Preview use the printer the application's Print Setup
// set up; a frame without one keeps a printer of its own.
TEST(ConsoleMainframe, PrintingUsesTheApplicationsPrinter)
{
    // A QPrinter needs the application object, and here it is built before the first rig. It is
    // also declared before the rig, so it outlives the view that prints with it.
    App();
    QPrinter shared(QPrinter::HighResolution);
    shared.setPageOrientation(QPageLayout::Landscape);
    shared.setPageSize(QPageSize(QPageSize::A5));
    FrameRig rig(1, false, {}, {}, &shared);
    rig.frame->Action(CConsoleMainframe::ID_FILE_PRINT_PREVIEW)->trigger();
    auto* preview = rig.frame->View()->findChild<QPrintPreviewDialog*>();
    ASSERT_NE(preview, nullptr);
    // Compares addresses: the preview must use the application's printer itself, as a copy would
    // miss later changes made in Print Setup.
    ASSERT_EQ(preview->printer(), &shared);
    EXPECT_EQ(preview->printer()->pageLayout().orientation(), QPageLayout::Landscape);
    EXPECT_EQ(preview->printer()->pageLayout().pageSize().id(), QPageSize::A5);
    preview->reject();
    EXPECT_FALSE(rig.frame->View()->IsPrintPreview());

    FrameRig own(1);
    EXPECT_NE(&own.frame->View()->Printer(), &shared);
    EXPECT_EQ(&own.frame->View()->Printer(), &own.frame->View()->Printer()) << "the same printer every time";
}

// The status bar: "Ready", the prompt of the menu item under the pointer,
// and the lock-key panes following the X state of key events (0x2 Caps
// Lock, 0x10 Num Lock); SCRL stays blank without the X indicators.
TEST(ConsoleMainframe, StatusBarShowsPromptsAndLockKeys)
{
    FrameRig rig(15);
    rig.frame->show();
    QStatusBar* bar = rig.frame->statusBar();
    // The idle text is a label of its own, found by its object name. Prompts are temporary
    // messages of the status bar and are read with currentMessage(), so the two are checked
    // separately.
    auto* idle = bar->findChild<QLabel*>(QStringLiteral("idleMessage"));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->text(), QStringLiteral("Ready"));
    QMenu* file = rig.frame->Menu(CConsoleMainframe::kFile);
    rig.frame->menuBar()->setActiveAction(file->menuAction());
    // Making an entry the active one has the effect of the pointer resting on it: Qt shows its
    // status tip in the status bar. The menu bar's title is made active first, as it would be with
    // the mouse.
    file->setActiveAction(rig.frame->Action(CConsoleMainframe::ID_FILE_CLOSE));
    EXPECT_EQ(bar->currentMessage(), QStringLiteral("Deselect the session and close the session window"));
    file->setActiveAction(rig.frame->Action(CConsoleMainframe::ID_FILE_PRINT_PREVIEW));
    EXPECT_EQ(bar->currentMessage(), QStringLiteral("Display the session screen as it will print"));
    QMenu* view = rig.frame->Menu(CConsoleMainframe::kView);
    rig.frame->menuBar()->setActiveAction(view->menuAction());
    view->setActiveAction(rig.frame->Action(CConsoleMainframe::ID_VIEW_STATUS_BAR));
    EXPECT_EQ(bar->currentMessage(), QStringLiteral("Show or hide the status bar"));
    EXPECT_EQ(rig.frame->Action(CConsoleMainframe::ID_VIEW_STATUS_BAR)->toolTip(),
              QStringLiteral("Show or hide StatusBar"));
    // The menu is closed and the menu bar let go before keys are sent, so that the lock-key steps
    // do not run with a menu still active.
    view->hide();
    rig.frame->menuBar()->setActiveAction(nullptr);

    // A missing pane gives \"(none)\" and not an empty text, because an empty text is a valid
    // result below and would hide the loss of the label.
    auto pane = [bar](const char* name) {
        auto* label = bar->findChild<QLabel*>(QString::fromLatin1(name));
        return label ? label->text().toStdString() : std::string("(none)");
    };
    auto key = [&rig](QEvent::Type type, int qtKey, uint32_t keycode, uint32_t keysym, uint32_t xState) {
        // The last three arguments are the native scan code, virtual key and modifiers of the
        // event. The panes follow these, not Qt's own modifiers, which stay empty throughout.
        QKeyEvent event(type, qtKey, Qt::NoModifier, keycode, keysym, xState);
        QApplication::sendEvent(rig.frame.get(), &event);
    };
    struct Step {
        const char* what;
        QEvent::Type type;
        int key;
        uint32_t keycode;
        uint32_t keysym;
        uint32_t xState;
        const char* cap;
        const char* num;
    };
    // The steps build on each other and must keep their order. X reports the state from before the
    // key, so a lock key's press has to be turned round: Caps Lock pressed with 0x00 shows CAP,
    // and pressed with 0x12 clears it. The release after that still carries 0x12 and must not
    // bring CAP back.
    const Step steps[] = {
        {"a key with both locks on", QEvent::KeyPress, Qt::Key_F5, 71, 0xFFC2, 0x12, "CAP", "NUM"},
        {"a key with neither", QEvent::KeyRelease, Qt::Key_F5, 71, 0xFFC2, 0x00, "", ""},
        {"Caps Lock pressed: it locks", QEvent::KeyPress, Qt::Key_CapsLock, 66, 0xFFE5, 0x00, "CAP", ""},
        {"its release keeps it", QEvent::KeyRelease, Qt::Key_CapsLock, 66, 0xFFE5, 0x02, "CAP", ""},
        {"Num Lock pressed: it locks", QEvent::KeyPress, Qt::Key_NumLock, 77, 0xFF7F, 0x02, "CAP", "NUM"},
        {"Caps Lock pressed again: it unlocks", QEvent::KeyPress, Qt::Key_CapsLock, 66, 0xFFE5, 0x12, "", "NUM"},
        {"its release (state still locked) keeps it off", QEvent::KeyRelease, Qt::Key_CapsLock, 66, 0xFFE5, 0x12,
         "", "NUM"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        key(s.type, s.key, s.keycode, s.keysym, s.xState);
        EXPECT_EQ(pane("CAP"), s.cap);
        EXPECT_EQ(pane("NUM"), s.num);
        EXPECT_EQ(pane("SCRL"), "");
    }
    // An event made inside the program (no X keycode) changes nothing.
    key(QEvent::KeyPress, Qt::Key_F5, 0, 0, 0);
    // The state of that event was 0, which would have cleared the pane had the event been
    // believed. Both the pane and the shared indicator object must still say that Num Lock is on.
    EXPECT_EQ(pane("NUM"), "NUM");
    EXPECT_TRUE(CLockIndicators::Get().States().num);
}

// Each kind of console shows its own icon (pixels of the screen colour).
TEST(ConsoleMainframe, IconByKeypadType)
{
    using namespace kvn::consol;
    // The set drops duplicates, so four entries mean four different colours. Without that, the
    // pixel check below could not tell a wrong icon from the right one.
    const std::set<QRgb> colours = {
        ConsoleIconScreenColor(IDI_CONSOLE).rgb(), ConsoleIconScreenColor(IDI_CONSOLE_TERMINAL).rgb(),
        ConsoleIconScreenColor(IDI_CONSOLE_REXX).rgb(), ConsoleIconScreenColor(IDI_CONSOLE_3270).rgb()};
    EXPECT_EQ(colours.size(), 4u) << "four distinct icons";
    struct Case {
        uint32_t keypad;
        int icon;
    };
    const Case cases[] = {{1, IDI_CONSOLE_TERMINAL},  {6, IDI_CONSOLE_TERMINAL}, {16, IDI_CONSOLE_TERMINAL},
                          {13, IDI_CONSOLE_REXX},     {14, IDI_CONSOLE_REXX},    {15, IDI_CONSOLE_3270},
                          {7, IDI_CONSOLE},           {8, IDI_CONSOLE},          {17, IDI_CONSOLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keypad);
        EXPECT_EQ(ConsoleIconId(c.keypad), c.icon);
        FrameRig rig(c.keypad);
        for (int size : {16, 32}) {
            // The icon is drawn at both sizes and sampled at the same relative point: pixel (13,
            // 10) of 16 and pixel (26, 20) of 32.
            const QImage image = rig.frame->windowIcon().pixmap(size, size).toImage();
            ASSERT_EQ(image.width(), size);
            // A point of the screen that no mark covers.
            EXPECT_EQ(image.pixelColor(size * 13 / 16, size * 10 / 16).rgb(), ConsoleIconScreenColor(c.icon).rgb())
                << size;
        }
    }
}

TEST(ConsoleMainframe, F1IsAHostKeyHelpComesFromTheMenuAndAboutIsTheApplications)
{
    // The client's help, from the help folder beside the test's folder.
    CKvnHelp help("kvclient.hlp");
    ASSERT_EQ(help.Error(), "");
    int abouts = 0;
    FrameRig rig(1, false, {}, [&] { ++abouts; });
    CHostSessionView* view = rig.frame->View();
    ASSERT_NE(view, nullptr);
    // A shortcut only fires when the focus widget's chain leaves the
    // override unaccepted: F1 in any combination stays the view's.
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        bool kept;
    };
    const Case cases[] = {{Qt::Key_F1, Qt::NoModifier, true},
                          {Qt::Key_F1, Qt::ShiftModifier, true},
                          {Qt::Key_F1, Qt::ControlModifier | Qt::AltModifier, true},
                          {Qt::Key_F2, Qt::NoModifier, false},
                          {Qt::Key_Help, Qt::NoModifier, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QKeyEvent override(QEvent::ShortcutOverride, c.key, c.modifiers);
        // A new event counts as accepted, so it is ignored first. Otherwise F2 and Help would look
        // as if the view had kept them.
        override.ignore();
        QApplication::sendEvent(view, &override);
        EXPECT_EQ(override.isAccepted(), c.kept);
    }
    rig.sent.clear();
    QKeyEvent f1(QEvent::KeyPress, Qt::Key_F1, Qt::NoModifier, 67, 0xFFBE, 0);
    QApplication::sendEvent(view, &f1);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].lParam & 0xFFFF, 0xE001u) << "F1 reaches the host";
    QKeyEvent shiftF1(QEvent::KeyPress, Qt::Key_F1, Qt::ShiftModifier, 67, 0xFFBE, 0);
    QApplication::sendEvent(view, &shiftF1);
    // The list is not cleared between the two keys, so two entries mean one message for each. The
    // checks after it make sure that neither key opened help as a side effect.
    EXPECT_EQ(rig.sent.size(), 2u) << "Shift+F1 reaches the host";
    EXPECT_EQ(help.Window(), nullptr);
    EXPECT_EQ(help.Popup(), nullptr);
    EXPECT_FALSE(help.InContextHelpMode());

    // Help Topics, in the Help menu and on the toolbar, opens the help's
    // contents; About is the application's.
    rig.frame->UpdateCommandStates();
    // Enabled states are set by the update handlers, which is why they are run before the state is
    // read.
    QAction* topics = rig.frame->Action(CConsoleMainframe::ID_HELP_FINDER);
    EXPECT_TRUE(topics->isEnabled());
    EXPECT_TRUE(rig.frame->ToolBar()->actions().contains(topics));
    topics->trigger();
    ASSERT_NE(help.Window(), nullptr);
    EXPECT_TRUE(help.Window()->isVisible());
    EXPECT_EQ(help.Window()->CurrentAnchor(), "contents");
    rig.frame->Action(CConsoleMainframe::ID_APP_ABOUT)->trigger();
    EXPECT_EQ(abouts, 1);
    // The application's command only counts here, so an open modal box would mean that the frame
    // had shown its own as well.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // Without the application's command the frame shows the box itself,
    // opened without blocking.
    FrameRig alone(1);
    alone.frame->Action(CConsoleMainframe::ID_APP_ABOUT)->trigger();
    auto* box = alone.Modal<QDialog>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("About KORVANE Client"));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    // The version and build stamp of the version block, and the whole
    // title in the title bar.
    auto* text = box->findChild<QLabel*>("AboutText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->text().contains("Version "));
    // The expected date comes from the version block itself, so the test does not have to change
    // with each build.
    EXPECT_TRUE(text->text().contains(QString("Built %1").arg(kvn::VersionBuildDate())));
    EXPECT_GE(box->minimumWidth(), TitleMinimumWidth(box->windowTitle()));
    // An open box would remain the application's active modal widget and could be picked up by a
    // later search, so it is closed before the rig goes.
    box->accept();
}

TEST(ConsoleMainframe, TelnetAnswerBoxes)
{
    FrameRig rig(1);
    rig.Telnet(KV_TELNET_CONNECTFAILED, "host1");
    auto* box = rig.Modal<QMessageBox>();
    ASSERT_NE(box, nullptr);
    // The title joins the session's name with the host named in the message. This console never
    // had a connection, so the host cannot come from an earlier one.
    EXPECT_EQ(box->windowTitle(), QStringLiteral("SESS : host1"));
    EXPECT_EQ(box->text(), QStringLiteral("Failed to connect to the Telnet host."));
    box->accept();
}

// On a read-only session the telnet commands show the read-only box and
// send nothing, opening no dialog or question and leaving no request
// pending; the same commands on a session that may type go ahead.
TEST(ConsoleMainframe, TelnetCommandsOnAReadOnlySessionShowTheReadOnlyBox)
{
    struct Case {
        const char* name;
        uint32_t keypad;
        bool connected;
        int command;
    };
    const Case cases[] = {
        {"telnet connect", 1, false, CConsoleMainframe::ID_TELNET_CONNECT},
        {"TN3270 connect", 16, false, CConsoleMainframe::ID_TN3270_CONNECT},
        {"telnet disconnect", 1, true, CConsoleMainframe::ID_TELNET_DISCONNECT},
        {"TN3270 disconnect", 16, true, CConsoleMainframe::ID_TN3270_DISCONNECT},
        {"echo", 1, true, CConsoleMainframe::ID_TELNET_ECHO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameRig rig(c.keypad);
        // Disconnect and Echo need a connection, so those cases first receive the server's answer
        // to a connect. The connect cases start without one.
        if (c.connected)
            rig.Telnet(KV_TELNET_CONNECT, "host1");
        rig.input.SetReadOnly(true);
        rig.frame->UpdateCommandStates();
        QAction* action = rig.frame->Action(c.command);
        // The command must stay enabled on a read-only session: the user is refused with a box on
        // choosing it, not by a greyed entry. It also matters to the test, as trigger() does
        // nothing on a disabled action.
        ASSERT_TRUE(action->isEnabled());
        action->trigger();
        QApplication::processEvents();
        // Comparing the whole list checks the text and also that the box was shown only once.
        EXPECT_EQ(rig.refusals, std::vector<std::string>{"This is a Read Only Session, no keyboard input allowed"});
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_TRUE(rig.extended.empty());
        // A flag left set here would keep Connect disabled, as no answer would ever come to clear
        // it.
        EXPECT_FALSE(rig.doc->IsOperationPending());

        // Once the session may be typed into, the command goes ahead.
        rig.input.SetReadOnly(false);
        action->trigger();
        // Echo is sent at once, while connecting and disconnecting first open a dialog or a
        // question. That one is turned down, since its appearance already proves that the command
        // went ahead.
        if (c.command == CConsoleMainframe::ID_TELNET_ECHO) {
            EXPECT_EQ(rig.extended.size(), 1u);
        } else {
            auto* asked = rig.Modal<QDialog>();
            ASSERT_NE(asked, nullptr);
            asked->reject();
            QApplication::processEvents();
        }
        EXPECT_EQ(rig.refusals.size(), 1u);
    }
}

// The server's notices of the host connection, as it sends them to every
// console bound to the session: the state shows in the title and the status
// bar and the screen is left as the host made it (traps and scripts read
// it); the session shows up again when it connects.
TEST(ConsoleMainframe, HostConnectionStateShowsInTitleAndStatusBarNeverOnTheScreen)
{
    FrameRig rig(1);
    std::vector<uint32_t> screen = rig.Blank();
    // The text has 11 characters and starts at cell 80, the first cell of the second row, so 91 is
    // the cell right after it.
    const std::string shell = "$ sleep 100";
    for (size_t i = 0; i < shell.size(); ++i)
        screen[80 + i] = Cell(static_cast<uint8_t>(shell[i]), 0x0007);
    rig.Screen(screen, 91);
    // Cells() gives a view of the document's own memory, so the values are copied out. Comparing
    // the view with itself later would pass even if the screen had changed.
    const auto cells = [&] {
        const std::span<const uint32_t> now = rig.doc->Cells();
        return std::vector<uint32_t>(now.begin(), now.end());
    };
    const std::vector<uint32_t> before = cells();
    auto* idle = rig.frame->statusBar()->findChild<QLabel*>(QStringLiteral("idleMessage"));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(rig.frame->windowTitle(), QStringLiteral("SESS on SERVER1 - KORVANE Client"));
    EXPECT_EQ(idle->text(), QStringLiteral("Ready"));

    // The rows run in order on one console and each starts from the state the last one left. That
    // is why the echo row still expects the disconnected title and text, although its message
    // names no host.
    struct Case {
        uint32_t operation;
        const char* host;
        uint32_t port;
        const char* title;
        const char* status;
    } cases[] = {
        {KV_TELNET_CONNECT, "unix1.example", 23, "SESS on SERVER1 - KORVANE Client", "Ready"},
        {KV_TELNET_DISCONNECT, "unix1.example", 23, "SESS on SERVER1 (Disconnected) - KORVANE Client",
         "Disconnected from unix1.example port 23"},
        // What says nothing of the connection leaves the state shown.
        {KV_TELNET_ECHO, "", 0, "SESS on SERVER1 (Disconnected) - KORVANE Client",
         "Disconnected from unix1.example port 23"},
        {KV_TELNET_CONNECTFAILED, "unix2.example", 2323, "SESS on SERVER1 (Connect failed) - KORVANE Client",
         "Connecting to unix2.example port 2323 failed"},
        {KV_TELNET_CONNECT, "unix2.example", 2323, "SESS on SERVER1 - KORVANE Client", "Ready"},
        // A session without a host: the state without a name.
        {KV_TELNET_DISCONNECT, "", 0, "SESS on SERVER1 (Disconnected) - KORVANE Client", "Disconnected from the host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        SCOPED_TRACE(c.operation);
        rig.Telnet(c.operation, c.host, "", c.port);
        // A failed connect also raises a modal box, which must be closed before the next row looks
        // for anything.
        if (c.operation == KV_TELNET_CONNECTFAILED) {
            auto* box = rig.Modal<QMessageBox>(); // the failure's box, as before
            ASSERT_NE(box, nullptr);
            box->accept();
        }
        EXPECT_EQ(rig.frame->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(idle->text(), QString::fromUtf8(c.status));
        EXPECT_EQ(cells(), before);
    }
    // The saved screen's name keeps the session's title alone.
    EXPECT_EQ(rig.frame->View()->Title(), "SESS on SERVER1");
}

TEST(ConsoleMainframe, Tn3270ConnectSendsHostAndLu)
{
    FrameRig rig(16);
    rig.frame->UpdateCommandStates();
    QAction* connectAction = rig.frame->Action(CConsoleMainframe::ID_TN3270_CONNECT);
    EXPECT_TRUE(connectAction->isEnabled());
    connectAction->trigger();
    auto* dialog = rig.Modal<kvn::consol::CTN3270ConDlg>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("TN3270E Connect"));
    // The request counts as pending from the moment the dialog opens, not from the sending. This
    // keeps a second connect from being started while the user is still typing.
    EXPECT_TRUE(rig.doc->IsOperationPending());
    rig.frame->UpdateCommandStates();
    EXPECT_FALSE(connectAction->isEnabled()) << "Connect is unavailable while a request is outstanding";
    dialog->HostBox()->setEditText(QStringLiteral("mvs1"));
    dialog->LuBox()->setEditText(QStringLiteral("LU02"));
    dialog->PortBox()->setValue(2323);
    dialog->accept();
    QApplication::processEvents();
    ASSERT_EQ(rig.extended.size(), 1u);
    EXPECT_EQ(rig.extended[0].id, uint32_t{ACP_MESSAGE_TELNETOPERATION});
    EXPECT_EQ(rig.extended[0].operation, uint32_t{KV_TELNET_CONNECT});
    EXPECT_EQ(rig.extended[0].host, "mvs1");
    EXPECT_EQ(rig.extended[0].lu, "LU02");
    EXPECT_EQ(rig.extended[0].port, 2323u);
    // The protocol tells the two connect dialogs apart: this one sends 10, the plain telnet dialog
    // 4.
    EXPECT_EQ(rig.extended[0].protocol, 10u);
    EXPECT_TRUE(rig.doc->IsOperationPending()) << "until the answer";
    // The server's answer is what clears the pending flag. From here the console counts as
    // connected, so Connect stays disabled for a new reason and Disconnect becomes available.
    rig.Telnet(KV_TELNET_CONNECT, "mvs1", "LU02", 2323);
    EXPECT_FALSE(rig.doc->IsOperationPending());
    rig.frame->UpdateCommandStates();
    EXPECT_FALSE(connectAction->isEnabled());
    EXPECT_TRUE(rig.frame->Action(CConsoleMainframe::ID_TN3270_DISCONNECT)->isEnabled());

    // Disconnect asks first; No sends nothing and clears the pending flag.
    rig.frame->Action(CConsoleMainframe::ID_TN3270_DISCONNECT)->trigger();
    auto* question = rig.Modal<QMessageBox>();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->windowTitle(), QStringLiteral("SESS : mvs1"));
    question->button(QMessageBox::No)->click();
    QApplication::processEvents();
    // Still the one message of the connect: a No must not reach the server.
    EXPECT_EQ(rig.extended.size(), 1u);
    EXPECT_FALSE(rig.doc->IsOperationPending());
    // trigger() does nothing on a disabled action, so the second question also shows that the No
    // left Disconnect usable.
    rig.frame->Action(CConsoleMainframe::ID_TN3270_DISCONNECT)->trigger();
    question = rig.Modal<QMessageBox>();
    ASSERT_NE(question, nullptr);
    question->button(QMessageBox::Yes)->click();
    QApplication::processEvents();
    ASSERT_EQ(rig.extended.size(), 2u);
    EXPECT_EQ(rig.extended[1].operation, uint32_t{KV_TELNET_DISCONNECT});
    // No dialog asked for a host this time, so the host and the protocol are those of the
    // connection in use.
    EXPECT_EQ(rig.extended[1].host, "mvs1");
    EXPECT_EQ(rig.extended[1].protocol, 10u);
}

TEST(ConsoleMainframe, TelnetConnectDialog)
{
    FrameRig rig(1);
    rig.frame->Action(CConsoleMainframe::ID_TELNET_CONNECT)->trigger();
    auto* dialog = rig.Modal<kvn::consol::CTelConDlg>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->HostBox()->count(), 0) << "a console that never connected";
    EXPECT_EQ(dialog->PortBox()->value(), 23);
    EXPECT_FALSE(dialog->EchoBox()->isChecked());
    // The spin box wraps at both ends.
    dialog->PortBox()->setValue(1);
    // The range is 1 to 32767 with wrapping on, so one step down from 1 gives 32767 and one step
    // up leads back to 1.
    dialog->PortBox()->stepBy(-1);
    EXPECT_EQ(dialog->PortBox()->value(), 32767);
    dialog->PortBox()->stepBy(1);
    EXPECT_EQ(dialog->PortBox()->value(), 1);
    // A port that is no number is refused with a message.
    dialog->PortBox()->findChild<QLineEdit*>()->clear();
    dialog->accept();
    auto* refusal = dialog->findChild<QMessageBox*>(QStringLiteral("portRefused"));
    ASSERT_NE(refusal, nullptr);
    // The refusal must leave the dialog open, so the user can correct the port without typing the
    // host again.
    EXPECT_TRUE(dialog->isVisible());
    refusal->accept();
    EXPECT_TRUE(rig.extended.empty());
    dialog->reject();
    QApplication::processEvents();
    EXPECT_FALSE(rig.doc->IsOperationPending()) << "Cancel clears the pending flag";

    // Hosts used: alpha, then alphabet (most recent first) both offered.
    rig.Telnet(KV_TELNET_CONNECT, "alpha");
    rig.Telnet(KV_TELNET_DISCONNECT, "", "", 0);
    rig.Telnet(KV_TELNET_CONNECT, "alphabet", "", 2323, 1);
    rig.Telnet(KV_TELNET_DISCONNECT, "", "", 0);
    rig.Telnet(KV_TELNET_CONNECT, "ALPHA", "", 2323, 1);
    rig.Telnet(KV_TELNET_DISCONNECT, "", "", 0);
    rig.frame->Action(CConsoleMainframe::ID_TELNET_CONNECT)->trigger();
    dialog = rig.Modal<kvn::consol::CTelConDlg>();
    ASSERT_NE(dialog, nullptr);
    QStringList hosts;
    for (int i = 0; i < dialog->HostBox()->count(); ++i)
        hosts << dialog->HostBox()->itemText(i);
    EXPECT_EQ(hosts, (QStringList{"ALPHA", "alphabet"})) << "exact names, case ignored";
    // The dialog starts from the last connection: its host, port 2323 and the echo that came with
    // it.
    EXPECT_EQ(dialog->HostBox()->currentText(), QStringLiteral("ALPHA"));
    EXPECT_EQ(dialog->PortBox()->value(), 2323);
    EXPECT_TRUE(dialog->EchoBox()->isChecked());
    // Changed against the remembered value, so the 0 checked below can only come from the check
    // box.
    dialog->EchoBox()->setChecked(false);
    dialog->accept();
    QApplication::processEvents();
    // The answers played in by Telnet() go to the document and are not recorded, so the single
    // entry is the dialog's request.
    ASSERT_EQ(rig.extended.size(), 1u);
    EXPECT_EQ(rig.extended[0].host, "ALPHA");
    EXPECT_EQ(rig.extended[0].lu, "");
    EXPECT_EQ(rig.extended[0].protocol, 4u);
    EXPECT_EQ(rig.extended[0].echo, 0u);
    EXPECT_EQ(rig.extended[0].port, 2323u);
}

TEST(ConnectDialogs, NamesAndPorts)
{
    // Alpha is dropped as a repeat of alpha in other letter case, and the empty name is dropped
    // too. The first spelling and the given order stay, and alphabet is no repeat although it
    // begins with alpha.
    EXPECT_EQ(kvn::consol::OfferedNames({"alphabet", "alpha", "Alpha", "", "beta"}),
              (std::vector<std::string>{"alphabet", "alpha", "beta"}));
    struct Case {
        const char* text;
        uint32_t port;
    };
    // Zero means that the text is no usable port. The whole text must be a number, so \"2x\" gives
    // 0 and not 2.
    const Case cases[] = {{"23", 23}, {"32767", 32767}, {"", 0}, {"2x", 0}, {"abc", 0}, {"-1", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(kvn::consol::PortFromText(c.text), c.port) << c.text;
}

TEST(ConsoleMainframe, FileSaveWritesTheScreen)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The save folder is one setting for the whole process, so it is remembered here and put back
    // at the end, after the inner block has destroyed the rig.
    const std::string saved = kvn::consol::GetSaveDirectory();
    kvn::consol::SetSaveDirectory(dir.path().toStdString());
    {
        FrameRig rig(1);
        auto cells = rig.Blank();
        cells[0] = Cell('H', 7);
        cells[1] = Cell('I', 7);
        rig.Screen(cells, 0);
        rig.frame->Action(CConsoleMainframe::ID_FILE_SAVE)->trigger();
        auto* box = rig.Modal<QMessageBox>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("SESS on SERVER1"));
        const QString text = box->text();
        ASSERT_TRUE(text.startsWith(QStringLiteral("Session screen saved to "))) << text.toStdString();
        // \"Session screen saved to \" is 24 characters long, so the rest of the text is the path.
        // Reading that path checks that the box names the file really written.
        std::ifstream in(text.mid(24).toStdString(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().substr(0, 3), "HI ");
        box->accept();
    }
    kvn::consol::SetSaveDirectory(saved);
}

TEST(ConsoleMainframe, FileSaveAsTakesTheChosenFolderOrReportsTheError)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string saved = kvn::consol::GetSaveDirectory();
    // Two separate folders make it visible whether the save folder moved: it must stay on first
    // after Cancel and become chosen after a save there.
    const QString first = dir.filePath(QStringLiteral("first"));
    const QString chosen = dir.filePath(QStringLiteral("chosen"));
    ASSERT_TRUE(QDir().mkpath(first));
    ASSERT_TRUE(QDir().mkpath(chosen));
    kvn::consol::SetSaveDirectory(first.toStdString());
    {
        FrameRig rig(1);
        auto cells = rig.Blank();
        cells[0] = Cell('H', 7);
        cells[1] = Cell('I', 7);
        cells[2] = Cell('X', 0x0407); // hidden
        rig.Screen(cells, 0);
        auto openDialog = [&] {
            rig.frame->Action(CConsoleMainframe::ID_FILE_SAVE_AS)->trigger();
            return rig.Modal<QFileDialog>();
        };

        // Cancel writes nothing and keeps the folder.
        QFileDialog* dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->nameFilters(), (QStringList{"All Files (*.*)", "Text Documents (*.txt)"}));
        // The temporary folder may be reached through a symbolic link, so both sides are resolved
        // before they are compared.
        EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(first).canonicalPath());
        dialog->reject();
        QApplication::processEvents();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        EXPECT_EQ(kvn::consol::GetSaveDirectory(), first.toStdString());
        EXPECT_TRUE(QDir(first).isEmpty());

        // A file in another folder: written, the folder becomes the save
        // folder, box 408 titled with the document title.
        dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        const QString target = chosen + QStringLiteral("/screen.txt");
        dialog->selectFile(target);
        // accept() is protected in QFileDialog, so it is called through the base class. Being
        // virtual, it still runs the file dialog's own version with its checks.
        static_cast<QDialog*>(dialog)->accept();
        auto* box = rig.Modal<QMessageBox>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("SESS on SERVER1"));
        EXPECT_EQ(box->text(), QStringLiteral("Session screen saved to ") + target);
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        box->accept();
        QApplication::processEvents();
        EXPECT_EQ(kvn::consol::GetSaveDirectory(), chosen.toStdString());
        std::ifstream in(target.toStdString(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().size(), 2048u);
        EXPECT_EQ(content.str().substr(0, 4), "HI  ") << "a hidden cell is a blank";

        // A path under a plain file cannot be written: box 409, and no
        // partial file is left.
        const QString plain = dir.filePath(QStringLiteral("plain"));
        // The stream is a temporary and closes at the end of the statement, so a plain file is in
        // place before the dialog opens. A path below it cannot be created on any platform.
        std::ofstream(plain.toStdString()) << "x";
        dialog = openDialog();
        ASSERT_NE(dialog, nullptr);
        const QString bad = plain + QStringLiteral("/screen.txt");
        // (The dialog's own checks aside: the answer as the dialog gives it.)
        emit dialog->fileSelected(bad);
        // done() ends the dialog as accepted without the checks accept() would make, which would
        // turn this path down before the frame ever saw it.
        static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
        box = rig.Modal<QMessageBox>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("SESS on SERVER1"));
        EXPECT_EQ(box->text(), QStringLiteral("Session screen save error. See log."));
        EXPECT_EQ(box->icon(), QMessageBox::Critical);
        box->accept();
        QApplication::processEvents();
        EXPECT_FALSE(QFileInfo::exists(bad));
    }
    kvn::consol::SetSaveDirectory(saved);
}

} // namespace
