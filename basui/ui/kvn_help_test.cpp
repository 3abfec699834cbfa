// A program's help on Qt's offscreen platform: what a help request on a
// widget asks for, the pop-up and the window it opens, context-help mode,
// and the help window's pages and history.
#include "basui/help_file.h"
#include "basui/ui/gui_test_app.h"
#include "basui/ui/kvn_dlg_bar.h"
#include "basui/ui/kvn_help.h"
#include "basui/ui/kvn_help_window.h"
#include "basui/ui/kvn_msg_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

QApplication& App()
{
    return kvn_test::GuiTestApp();
}

// The five h1 headings make five pages; page-150 and page-139 are h2 sections inside the third.
// The fallback cases below depend on what is absent here: control 1143 of dialog 150 and message
// 1200 have no topic.
const char* const kHelpText = R"(<html><head><title>Test Help</title></head><body>
<h1><a name="contents"></a>Contents</h1>
<p><a href="#page-150">User Group Properties</a>, <a href="#messages">Messages</a></p>
<h1><a name="page-103"></a>Main window</h1>
<p>The window of the program.</p>
<h1><a name="page-105"></a>Users page</h1>
<p><a name="ctl-105-1011"></a><b>User list</b>: every user.</p>
<h2><a name="page-150"></a>User Group Properties</h2>
<p><a name="ctl-150-1038"></a><b>Group Name</b>: up to 80 characters.</p>
<p><a name="ctl-*-1"></a><b>OK</b>: keeps the changes.</p>
<h2><a name="page-139"></a>Servers and Sessions bar</h2>
<p><a name="ctl-139-1004"></a><b>Tree</b>: servers and their sessions.</p>
<h1><a name="sheet"></a>Server Configuration</h1>
<p>The server's configuration, page by page.</p>
<h1><a name="messages"></a>Messages</h1>
<p><a name="msg-1100"></a>The server has started.</p>
</body></html>
)";

// A key pressed and let go on a widget, as the application delivers it.
void KeyClick(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // sendEvent runs the application's event filters and then the widget before it returns, so a
    // test can check the result on the next line.
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    // The press may have closed the widget. It is still there for the release, because deletion on
    // close waits for the event loop.
    QApplication::sendEvent(widget, &release);
}

void MouseClick(QWidget* widget, QPoint at = QPoint())
{
    // QPoint(0, 0) is the null point and stands for the centre; a click near the corner has to use
    // another point, such as (1, 1).
    if (at.isNull())
        at = widget->rect().center();
    const QPointF global = widget->mapToGlobal(QPointF(at));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // Qt reports the buttons held after the event, so the press lists the left button and the
    // release lists none.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Gives each test a folder of its own with test.hlp in it and a help object that has loaded it and
// receives the application's events.
class HelpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application must exist before the help object, whose constructor otherwise installs
        // no event filter.
        App();
        char tmpl[] = "/tmp/kvn_help_XXXXXX";
        // mkdtemp writes the folder's final name into the array, which therefore cannot be a
        // string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The temporary stream closes at the end of this statement, so the file is complete when
        // the next line loads it.
        std::ofstream(m_dir + "/test.hlp") << kHelpText;
        m_help = std::make_unique<CKvnHelp>("test.hlp", m_dir);
    }
    void TearDown() override
    {
        // Takes the window, the pop-up and the filter with it before the next test. The file is
        // then removed ahead of the folder, since rmdir takes only an empty one.
        m_help.reset();
        ::unlink((m_dir + "/test.hlp").c_str());
        ::rmdir(m_dir.c_str());
    }
    // The anchor the help window shows, or "" when none is open.
    std::string WindowAnchor() const
    {
        CKvnHelpWindow* window = m_help->Window();
        return window && window->isVisible() ? window->CurrentAnchor() : std::string();
    }
    // The help object keeps the last anchor after its pop-up is gone, so the anchor counts only
    // while there is a pop-up.
    std::string PopupAnchor() const { return m_help->Popup() ? m_help->PopupAnchor() : std::string(); }

    std::string m_dir;
    std::unique_ptr<CKvnHelp> m_help;
};

// A dialog, a page in a sheet's tabs, a bar, a main window and a message
// box, each with controls named by their ids.
struct Windows {
    // Members are built in the order written, so each window must stand before the children made
    // on it. The parents own and delete those children.
    QDialog dialog;
    QLineEdit* name = new QLineEdit(&dialog);
    QGroupBox* group = new QGroupBox(&dialog);
    QCheckBox* inGroup = new QCheckBox(group);
    QLabel* label = new QLabel("no id", &dialog);
    QPushButton* ok = new QPushButton("OK", &dialog);

    QDialog sheet;
    QTabWidget* tabs = new QTabWidget(&sheet);
    // Has no parent until addTab moves it into the tab widget's inner stack, which is what turns
    // its name "105" into a template id.
    QWidget* page = new QWidget;
    QListWidget* list = new QListWidget(page);
    QPushButton* sheetOk = new QPushButton("OK", &sheet);

    QMainWindow main;
    CKvnDlgBar* bar = new CKvnDlgBar(&main);
    QTreeWidget* tree = new QTreeWidget(bar);
    QWidget* central = new QWidget(&main);

    Windows()
    {
        dialog.setObjectName("150");
        name->setObjectName("1038");
        group->setObjectName("1141");
        inGroup->setObjectName("1143");
        ok->setObjectName("1");
        page->setObjectName("105");
        list->setObjectName("1011");
        tabs->addTab(page, "Users");
        sheetOk->setObjectName("1");
        // The sheet gets no numeric name and so is no template; requests on it outside a page fall
        // back to this topic.
        CKvnHelp::SetTopic(&sheet, "sheet");
        // Names the bar "59396" while its template is 139, so the cases below show that the
        // template is not taken from the name.
        bar->Create(&main, 139, 0, 59396, 0);
        tree->setObjectName("1004");
        main.setCentralWidget(central);
        CKvnHelp::SetTemplate(&main, 103);
    }
};

TEST_F(HelpTest, RequestsFindTheControlAndItsTemplate)
{
    Windows w;
    CKvnMsgBox box(CKvnMsgBox::IDD_KVN_ERROR, 1100, 0);
    // The expected numbers are those of the nearest control and of the nearest template above it,
    // with 0 for none.
    const struct {
        const char* name;
        const QWidget* widget;
        int templateId;
        int controlId;
        const char* windowAnchor;
    } cases[] = {
        {"dialog control", w.name, 150, 1038, "contents"},
        {"control in a group box", w.inGroup, 150, 1143, "contents"},
        {"the group box", w.group, 150, 1141, "contents"},
        {"label without id", w.label, 150, 0, "contents"},
        {"dialog", &w.dialog, 150, 0, "contents"},
        {"OK", w.ok, 150, 1, "contents"},
        {"page control", w.list, 105, 1011, "sheet"},
        {"page", w.page, 105, 0, "sheet"},
        {"sheet's own button", w.sheetOk, 0, 1, "sheet"},
        {"bar control", w.tree, 139, 1004, "contents"},
        {"bar", w.bar, 139, 0, "contents"},
        {"main window", w.central, 103, 0, "contents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CKvnHelp::Request r = CKvnHelp::Resolve(c.widget);
        EXPECT_FALSE(r.message);
        EXPECT_EQ(r.templateId, c.templateId);
        EXPECT_EQ(r.controlId, c.controlId);
        EXPECT_EQ(r.windowAnchor, c.windowAnchor);
    }
    EXPECT_EQ(CKvnHelp::Resolve(w.name).ControlHelpId(), 0x80000000u + 150 * 65536 + 1038);
    // 0x20000 plus template 139, which is 0x8B.
    EXPECT_EQ(CKvnHelp::Resolve(w.tree).PageHelpId(), 0x2008Bu);
    // The button has control id 1 but no template above it, and one number alone makes no help id.
    EXPECT_EQ(CKvnHelp::Resolve(w.sheetOk).ControlHelpId(), 0u);
    // A control may carry a help id of its own.
    CKvnHelp::SetHelpId(w.list, 0x80000000u + 105 * 65536 + 1011);
    // With an id of its own the button has a topic although its template is still 0.
    CKvnHelp::SetHelpId(w.sheetOk, 0x80000000u + 150 * 65536 + 1);
    EXPECT_EQ(CKvnHelp::Resolve(w.list).ControlHelpId(), 0x80000000u + 105 * 65536 + 1011);
    EXPECT_EQ(CKvnHelp::Resolve(w.sheetOk).ControlHelpId(), 0x80000000u + 150 * 65536 + 1);

    // Anything in a message box asks for its message; a box of a plain text
    // is a dialog like any other.
    const CKvnHelp::Request r = CKvnHelp::Resolve(box.findChild<QWidget*>("3020"));
    EXPECT_TRUE(r.message);
    EXPECT_EQ(r.messageHelpId, 0x30000u + 1100);
    CKvnMsgBox plain(CKvnMsgBox::IDD_KVN_ERROR, "script text", 7);
    // The name makes this box a template like any dialog, so 3020 resolves as its control instead
    // of leading to a message.
    plain.setObjectName("165");
    const CKvnHelp::Request p = CKvnHelp::Resolve(plain.findChild<QWidget*>("3020"));
    EXPECT_FALSE(p.message);
    EXPECT_EQ(p.ControlHelpId(), 0x80000000u + 165 * 65536 + 3020);
}

TEST_F(HelpTest, F1ShowsTheControlsTopicElseItsPage)
{
    Windows w;
    CKvnMsgBox known(CKvnMsgBox::IDD_KVN_ERROR, 1100, 0);
    CKvnMsgBox unknown(CKvnMsgBox::IDD_KVN_ERROR, 1200, 0);
    for (QWidget* window : {static_cast<QWidget*>(&w.dialog), static_cast<QWidget*>(&w.sheet),
                            static_cast<QWidget*>(&known), static_cast<QWidget*>(&unknown)})
        window->show();
    // Each row names either a pop-up or a window anchor and leaves the other empty, so a request
    // that opened both would fail.
    const struct {
        const char* name;
        QWidget* widget;
        const char* popup;  // the pop-up's topic, or ""
        const char* window; // the help window's anchor, or ""
    } cases[] = {
        {"control with a topic", w.name, "ctl-150-1038", ""},
        {"OK shares one topic", w.ok, "ctl-*-1", ""},
        {"control without a topic: the dialog's page", w.inGroup, "", "page-150"},
        {"no control: the dialog's page", w.label, "", "page-150"},
        {"page control", w.list, "ctl-105-1011", ""},
        {"sheet's button: the sheet's topic", w.sheetOk, "", "sheet"},
        {"message with a topic", known.findChild<QWidget*>("3020"), "msg-1100", ""},
        {"message without one: the Messages page", unknown.findChild<QWidget*>("3020"), "", "messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh help object for each case, so that a pop-up or window left by the case before
        // cannot satisfy this one.
        m_help.reset();
        m_help = std::make_unique<CKvnHelp>("test.hlp", m_dir);
        KeyClick(c.widget, Qt::Key_F1);
        EXPECT_EQ(PopupAnchor(), c.popup);
        EXPECT_EQ(WindowAnchor(), c.window);
        if (*c.popup) {
            ASSERT_TRUE(m_help->Popup());
            EXPECT_TRUE(m_help->Popup()->isVisible());
            // The cast holds because CKvnHelpPopup is a QLabel. The label's html still contains
            // the topic's anchor name, which shows that the right topic was taken.
            const QString text = static_cast<QLabel*>(m_help->Popup())->text();
            EXPECT_TRUE(text.contains(QString::fromLatin1(c.popup))) << text.toStdString();
        }
    }
    // A key of the pop-up closes it.
    KeyClick(w.name, Qt::Key_F1);
    ASSERT_TRUE(m_help->Popup());
    KeyClick(m_help->Popup(), Qt::Key_Escape);
    // Closing only schedules the deletion. No event loop runs here, so the deferred deletes are
    // carried out by hand, after which the QPointer is null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(m_help->Popup(), nullptr);
}

TEST_F(HelpTest, WindowsThatOwnF1GetTheKey)
{
    struct KeyCount : QLineEdit {
        int f1 = 0;
        // Counts the F1 presses that get past the application's event filter.
        void keyPressEvent(QKeyEvent* e) override
        {
            if (e->key() == Qt::Key_F1)
                ++f1;
            QLineEdit::keyPressEvent(e);
        }
    };
    QMainWindow console;
    auto* view = new KeyCount;
    // Control 1038 of template 150 does have a topic, so the missing pop-up below is due to the
    // owned keys and not to a gap in the file.
    view->setObjectName("1038");
    console.setCentralWidget(view);
    CKvnHelp::SetTemplate(&console, 150);
    CKvnHelp::SetHelpKeysOwned(&console);
    console.show();
    KeyClick(view, Qt::Key_F1);
    KeyClick(view, Qt::Key_F1, Qt::ShiftModifier);
    // Both the plain F1 and the one with Shift arrive at the view.
    EXPECT_EQ(view->f1, 2);
    EXPECT_EQ(m_help->Popup(), nullptr);
    EXPECT_EQ(m_help->Window(), nullptr);
    EXPECT_FALSE(m_help->InContextHelpMode());
}

TEST_F(HelpTest, ContextHelpModeShowsWhatIsClickedNext)
{
    Windows w;
    w.dialog.show();
    int clicks = 0;
    QObject::connect(w.ok, &QPushButton::clicked, [&clicks] { ++clicks; });

    // Shift+F1 starts the mode; the next click shows help and clicks nothing.
    KeyClick(w.name, Qt::Key_F1, Qt::ShiftModifier);
    EXPECT_TRUE(m_help->InContextHelpMode());
    // The filter consumes the press and then the release, so the button sees neither and does not
    // emit clicked.
    MouseClick(w.ok);
    EXPECT_FALSE(m_help->InContextHelpMode());
    EXPECT_EQ(PopupAnchor(), "ctl-*-1");
    EXPECT_EQ(clicks, 0);
    // Outside the mode the click is the button's.
    MouseClick(w.ok);
    EXPECT_EQ(clicks, 1);

    // The title bar's "?" starts it too; Escape ends it without help.
    QEvent enter(QEvent::EnterWhatsThisMode);
    QCoreApplication::sendEvent(&w.dialog, &enter);
    EXPECT_TRUE(m_help->InContextHelpMode());
    KeyClick(w.name, Qt::Key_Escape);
    EXPECT_FALSE(m_help->InContextHelpMode());
    // The only help shown so far was a pop-up, which opens no window.
    EXPECT_EQ(m_help->Window(), nullptr);

    // A click on a bar's background shows the bar's page.
    m_help->EnterContextHelpMode();
    // The event goes straight to the bar without hit testing, so its tree cannot take the click.
    // The bar gives template 139 and no control, which leads to the page in the window.
    MouseClick(w.bar, QPoint(1, 1));
    EXPECT_EQ(WindowAnchor(), "page-139");
}

TEST_F(HelpTest, HelpWindowPagesLinksAndHistory)
{
    m_help->ShowContents();
    CKvnHelpWindow* window = m_help->Window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Test Help");
    EXPECT_EQ(window->CurrentPage(), 0);
    // Only the h1 headings are counted; an h2 section belongs to the page before it.
    EXPECT_EQ(window->PageList()->count(), 5);
    EXPECT_EQ(window->PageList()->item(4)->text(), "Messages");
    EXPECT_TRUE(window->Browser()->toPlainText().contains("Contents"));
    EXPECT_FALSE(window->CanGoBack());

    // A link opens the page that holds its anchor, one page at a time.
    emit window->Browser()->anchorClicked(QUrl("#page-150"));
    // The anchor lies within the Users page, the third one counted from 0, while CurrentAnchor
    // still names the section.
    EXPECT_EQ(window->CurrentPage(), 2);
    EXPECT_EQ(window->CurrentAnchor(), "page-150");
    EXPECT_TRUE(window->Browser()->toPlainText().contains("Group Name"));
    EXPECT_FALSE(window->Browser()->toPlainText().contains("The window of the program"));
    // Choosing a page in the list opens it.
    window->PageList()->setCurrentRow(1);
    EXPECT_EQ(window->CurrentAnchor(), "page-103");
    // The history holds the contents, page-150 and page-103 at this point, so two steps back reach
    // its start.
    window->Back();
    EXPECT_EQ(window->CurrentAnchor(), "page-150");
    window->Back();
    EXPECT_EQ(window->CurrentPage(), 0);
    // Going back moves the selection in the list too, and that must not count as a new visit, or
    // Forward below would have nothing ahead.
    EXPECT_EQ(window->PageList()->currentRow(), 0);
    EXPECT_FALSE(window->CanGoBack());
    window->Forward();
    EXPECT_EQ(window->CurrentAnchor(), "page-150");
    // A new visit drops what lay ahead.
    EXPECT_TRUE(m_help->ShowTopic(0x30000 + 1100));
    EXPECT_EQ(window->CurrentAnchor(), "msg-1100");
    // The history stood at page-150 with page-103 ahead of it; the new visit took the place of
    // page-103.
    EXPECT_FALSE(window->CanGoForward());
    // An anchor the file lacks changes nothing; the window is reused.
    EXPECT_FALSE(m_help->ShowTopic(0x30000 + 1200));
    EXPECT_FALSE(window->ShowAnchor("nowhere"));
    EXPECT_EQ(window->CurrentAnchor(), "msg-1100");
    m_help->ShowContents();
    // No modal dialog is active, so OpenWindow has no cause to make another window.
    EXPECT_EQ(m_help->Window(), window);
    EXPECT_EQ(window->CurrentPage(), 0);
}

// The list shows the contents, then its topics in the order of its links,
// each followed one level in by the pages after it that the contents does
// not link (a sheet's pages after the sheet); Esc closes the window.
TEST_F(HelpTest, PageListFollowsTheContentsAndEscCloses)
{
    // Parsed from memory and given to a window of its own, apart from the fixture's help object.
    CKvnHelpFile file;
    file.Parse(R"(<html><head><title>T</title></head><body>
<h1><a name="contents"></a>Contents</h1>
<p><a href="#sheet">Sheet</a> <a href="#main">Main</a> <a href="#messages">Messages</a> <a href="#main">again</a></p>
<h1><a name="main"></a>Main</h1>
<h1><a name="sheet"></a>Sheet</h1>
<h1><a name="page-1"></a>Sheet page one</h1>
<h1><a name="page-2"></a>Sheet page two</h1>
<h1><a name="messages"></a>Messages</h1>
</body></html>)");
    CKvnHelpWindow window(file, {});
    std::vector<std::string> rows;
    for (int i = 0; i < window.PageList()->count(); ++i)
        rows.push_back(window.PageList()->item(i)->text().toStdString());
    // The second link to Main adds no row. The two sheet pages are linked nowhere and stand after
    // the sheet in the file, so they follow it, indented by four spaces.
    EXPECT_EQ(rows, (std::vector<std::string>{"Contents", "Sheet", "    Sheet page one", "    Sheet page two", "Main",
                                              "Messages"}));
    // A row opens its page; a page shown selects its row.
    window.PageList()->setCurrentRow(3);
    // Rows count in the list's order, not the file's: row 3 is the fifth page of the file.
    EXPECT_EQ(window.CurrentAnchor(), "page-2");
    EXPECT_TRUE(window.ShowAnchor("main"));
    // Main is the second page of the file but the fifth row of the list, at index 4.
    EXPECT_EQ(window.PageList()->currentRow(), 4);

    m_help->ShowContents();
    CKvnHelpWindow* shown = m_help->Window();
    ASSERT_TRUE(shown && shown->isVisible());
    // The key is sent to the text view inside the window and must close the window all the same.
    KeyClick(shown->Browser(), Qt::Key_Escape);
    EXPECT_FALSE(shown->isVisible());
}

// The window opens beside the one that asked: right of it, else left of it,
// else at the screen's right edge, always on the screen.
TEST(HelpWindowPlace, BesideTheAskingWindowOnItsScreen)
{
    const QRect screen(0, 0, 1280, 1024);
    const QSize size(760, 540);
    // The window is 760 by 540. Right of the first asker is 10 + 400 = 410, and 410 + 760 still
    // fits in 1280. The second leaves room only on the left, at 800 - 760 = 40. The third has
    // neither and gets 1280 - 760 = 520. The last would run off the bottom, so its top moves up to
    // 1024 - 540 = 484.
    const struct {
        const char* name;
        QRect asker;
        QPoint expected;
    } cases[] = {
        {"room on the right", QRect(10, 20, 400, 500), QPoint(410, 20)},
        {"room on the left only", QRect(800, 30, 400, 500), QPoint(40, 30)},
        {"room on neither side", QRect(300, 50, 700, 500), QPoint(520, 50)},
        {"low on the screen", QRect(10, 900, 400, 100), QPoint(410, 484)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CKvnHelpWindow::PlaceBeside(c.asker, size, screen).topLeft(), c.expected);
    }
}

TEST_F(HelpTest, AMissingFileSaysSoInTheWindow)
{
    CKvnHelp missing("none.hlp", m_dir);
    // The newer object takes over from the fixture's, although that one still exists.
    EXPECT_EQ(CKvnHelp::Instance(), &missing);
    EXPECT_NE(missing.Error().find("none.hlp cannot be opened"), std::string::npos);
    missing.ShowContents();
    ASSERT_TRUE(missing.Window());
    // With no pages to show, the window gives the reason the load failed.
    EXPECT_TRUE(missing.Window()->Browser()->toPlainText().contains("none.hlp cannot be opened"));
    // This topic is in test.hlp, but each help object looks only in the file it loaded itself.
    EXPECT_FALSE(missing.ShowPopup(0x80000000u + 150 * 65536 + 1038, QPoint()));
}

TEST_F(HelpTest, WindowOpenedFromAModalDialogBelongsToIt)
{
    m_help->ShowContents();
    CKvnHelpWindow* first = m_help->Window();
    EXPECT_EQ(first->parentWidget(), nullptr);
    QDialog modal;
    QWidget* parent = nullptr;
    // exec() blocks in an event loop of its own, so the request has to come from a timer that
    // fires inside it. The request deletes the first window, whose parent is not the dialog; the
    // pointer taken above must not be used after that.
    QTimer::singleShot(0, &modal, [&] {
        m_help->ShowContents();
        parent = m_help->Window()->parentWidget();
        // Ends exec(), which would otherwise not return.
        modal.reject();
    });
    modal.exec();
    // The new help window is a child of the dialog and goes with it at the end of the test. The
    // help object's QPointer is null by the time of TearDown, so nothing is deleted twice.
    EXPECT_EQ(parent, &modal);
}

TEST_F(HelpTest, HelpDirectoryLiesBesideTheProgramsFolder)
{
    const QString expected = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../help");
    EXPECT_EQ(CKvnHelp::HelpDirectory(), expected.toStdString());
    // A directory given to the constructor is used as it stands; HelpDirectory() serves only when
    // none is given.
    EXPECT_EQ(m_help->Path(), m_dir + "/test.hlp");
}

} // namespace
