// The console's screen view on the offscreen platform: colours sampled from
// the painted image, the font fit and the session font, repainting only on
// the redraw flag, the caret, the mouse, the context menu with the
// clipboard, and printing to a PDF file read back with pdftotext.
#include "basui/ui/fixed_font.h"
#include "consol/ui/gui_rig.h"
#include "platform/testing/command_output.h"
#include "consol/ui/host_session_view.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPrinter>
#include <QTemporaryDir>

#include <cstdio>
#include <set>

namespace {

using namespace consolgui;

// Every pixel of this glyph is foreground, so sampling inside a cell that holds it reads the
// foreground colour.
constexpr uint8_t kBlock = 0xDB; // full block in code page 437

// A document rig with a view on top. The default 800 x 500 window over 25 rows of 80 columns gives
// cells 10 wide and 20 high, and the pixel positions in the tests rely on those numbers.
struct ViewRig : DocRig {
    explicit ViewRig(uint32_t rows = 25, uint32_t cols = 80, kvn::consol::ConsoleSettings settings = {},
                     QSize size = {800, 500})
        : DocRig(rows, cols, 1, settings)
    {
        // The view keeps references to the document and the input, which belong to the base class
        // and so are built before it and destroyed after it.
        view = std::make_unique<CHostSessionView>(*doc, input);
        view->resize(size);
        // Boxes are collected as "title|text" instead of being shown. The sink captures the rig's
        // address, so a rig must stay where it was built.
        view->SetBoxSink([this](const std::string& title, const std::string& text) {
            boxes.push_back(title + "|" + text);
        });
        // Runs after the resize and the sink, so the first update already sees the final window
        // size.
        view->InitialUpdate();
    }
    // The centre of a cell's glyph area.
    QRgb Centre(uint32_t col, uint32_t row) const
    {
        // Reads the image as last painted, so a test calls RenderScreen first. The height is half
        // the font's ascent, not half the row: a 20 pixel row is taller than its text, and the
        // middle of the row could miss the glyph. The result keeps its alpha byte, which callers
        // mask off.
        const QSize cell = view->CellSize();
        return view->Image().pixel(static_cast<int>(col) * cell.width() + cell.width() / 2,
                                   static_cast<int>(row) * cell.height() + QFontMetrics(view->ScreenFont()).ascent() / 2);
    }
    // The set of distinct colours in one whole cell, alpha dropped. A set of one proves that no
    // pixel of a glyph shows, which a single sample could not.
    std::set<QRgb> ColoursOf(uint32_t col, uint32_t row) const
    {
        std::set<QRgb> out;
        const QSize cell = view->CellSize();
        for (int y = 0; y < cell.height(); ++y)
            for (int x = 0; x < cell.width(); ++x)
                out.insert(view->Image().pixel(static_cast<int>(col) * cell.width() + x,
                                               static_cast<int>(row) * cell.height() + y) &
                           0xFFFFFF);
        return out;
    }

    std::unique_ptr<CHostSessionView> view;
    std::vector<std::string> boxes;
};

// qRgb sets the alpha byte to 0xFF; the mask removes it so the value compares equal to masked
// pixels.
QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b) & 0xFFFFFF; }

// Pins the three intensities of a lit component: 137 dim, 196 normal and 255 bright. Bright and
// dim together give 196 again, and black has no lit component to brighten.
TEST(HostSessionView, ColourTable)
{
    struct Case {
        uint32_t index;
        bool bright;
        bool dim;
        QColor colour;
    };
    // The index is a bit mask of blue 1, green 2 and red 4. Index 6 is 4 + 2, so red and green are
    // lit and blue stays 0, giving (196, 196, 0).
    const Case cases[] = {
        {0, false, false, QColor(0, 0, 0)},       {0, true, false, QColor(0, 0, 0)},
        {1, false, false, QColor(0, 0, 196)},     {1, true, false, QColor(0, 0, 255)},
        {2, false, true, QColor(0, 137, 0)},      {6, false, false, QColor(196, 196, 0)},
        {4, true, false, QColor(255, 0, 0)},      {7, true, true, QColor(196, 196, 196)},
        {7, false, true, QColor(137, 137, 137)},  {5, false, false, QColor(196, 0, 196)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(CHostSessionView::ColorOf(c.index, c.bright, c.dim), c.colour);
    }
    QColor fg;
    QColor bg;
    // 0x1F splits into background 1 (blue at normal intensity) and low digit F, which is colour 7
    // plus the bright bit 8, hence 255 in each component.
    CHostSessionView::CellColors(0x0F | 0x10, false, fg, bg);
    EXPECT_EQ(fg, QColor(255, 255, 255));
    EXPECT_EQ(bg, QColor(0, 0, 196));
    // 0x0400 is the hidden bit over plain white on black (0x07).
    CHostSessionView::CellColors(0x0407, false, fg, bg);
    EXPECT_EQ(fg, bg) << "hidden: drawn in the background colour";
    // The same 0x1F as above, but printing drops its colours for black on white.
    CHostSessionView::CellColors(0x1F, true, fg, bg);
    EXPECT_EQ(fg, QColor(Qt::black));
    EXPECT_EQ(bg, QColor(Qt::white));
}

// Checks the colours as painted pixels rather than as table values, one cell for each kind of
// attribute.
TEST(HostSessionView, PaintedColours)
{
    ViewRig rig;
    auto cells = rig.Blank();
    cells[0] = Cell(kBlock, 0x1F);   // bright white on blue
    cells[1] = Cell(' ', 0x1F);      // blue background
    cells[2] = Cell(kBlock, 0x0407); // hidden
    // 0x0800 is the dim bit, so colour 7 is painted at 137 instead of 196.
    cells[3] = Cell(kBlock, 0x0807); // dim white
    cells[4] = Cell(kBlock, 0x0008); // bright black
    cells[5] = Cell('A', 0x1F);
    // Cell 81 is 80 + 1, that is row 1, column 1. The sample lies in the upper part of the row,
    // away from the underline that bit 0x0200 asks for.
    cells[81] = Cell(kBlock, 0x0202); // green, underlined
    // The cursor goes to cell 1000, row 12 and column 40, far from every sampled cell.
    rig.Screen(cells, 1000);
    rig.view->RenderScreen();
    // The row height is the window's share, 500 / 25 = 20, although the text fitted to this window
    // is only 15 high (see FontFit).
    EXPECT_EQ(rig.view->CellSize(), QSize(10, 20)) << "characters 10 wide, rows of 500 / 25";
    EXPECT_EQ(rig.Centre(0, 0) & 0xFFFFFF, Rgb(255, 255, 255));
    EXPECT_EQ(rig.Centre(1, 0) & 0xFFFFFF, Rgb(0, 0, 196));
    EXPECT_EQ(rig.ColoursOf(2, 0), std::set<QRgb>{Rgb(0, 0, 0)}) << "a hidden cell draws no foreground";
    EXPECT_EQ(rig.Centre(3, 0) & 0xFFFFFF, Rgb(137, 137, 137));
    EXPECT_EQ(rig.ColoursOf(4, 0), std::set<QRgb>{Rgb(0, 0, 0)}) << "bright black stays black";
    EXPECT_EQ(rig.ColoursOf(5, 0), (std::set<QRgb>{Rgb(255, 255, 255), Rgb(0, 0, 196)}))
        << "no antialiasing: exactly the cell's two colours";
    EXPECT_EQ(rig.Centre(1, 1) & 0xFFFFFF, Rgb(0, 196, 0));
}

// No screen has been sent to this rig, so the view must cope with a document that has no cells.
// Every seventh pixel in both directions is enough to catch a stray glyph.
TEST(HostSessionView, EmptyDocumentPaintsOnlyTheBackground)
{
    ViewRig rig;
    rig.view->RenderScreen();
    const QImage& image = rig.view->Image();
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7)
            ASSERT_EQ(image.pixel(x, y) & 0xFFFFFF, Rgb(0, 0, 0)) << x << "," << y;
}

TEST(HostSessionView, RepaintsOnlyOnTheRedrawFlag)
{
    ViewRig rig;
    auto cells = rig.Blank();
    rig.Screen(cells, 1000);
    rig.view->RenderScreen();
    // Painting takes the flag down, so the next RenderScreen has nothing to do.
    EXPECT_FALSE(rig.doc->GetRedraw());
    // Writes straight into the document's cells, without a new screen, so the redraw flag stays
    // down.
    rig.doc->Cells()[0] = Cell(kBlock, 0x0007);
    rig.view->RenderScreen();
    EXPECT_EQ(rig.Centre(0, 0) & 0xFFFFFF, Rgb(0, 0, 0)) << "no redraw flag: the image is kept";
    rig.doc->SetRedraw(true);
    rig.view->RenderScreen();
    EXPECT_EQ(rig.Centre(0, 0) & 0xFFFFFF, Rgb(196, 196, 196));
}

// FitCell gives the size of the text, which can be smaller than a cell's share of the window.
TEST(HostSessionView, FontFit)
{
    struct Case {
        int width, height;
        uint32_t rows, cols;
        QSize cell;
    };
    // In the first case the width decides: 800 / 80 = 10, and the height stays at 15 although 500
    // / 25 leaves 20. In the second the height decides: 200 / 25 = 8 holds the width to 8 although
    // 1600 / 80 allows 20. Zero rows must give an empty size, not a division by zero.
    const Case cases[] = {{800, 500, 25, 80, {10, 15}},
                          {1600, 200, 25, 80, {8, 8}},
                          {1320, 860, 43, 132, {10, 15}},
                          {800, 500, 0, 80, {0, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(CHostSessionView::FitCell(c.width, c.height, c.rows, c.cols), c.cell);
    }
}

// QFontInfo reports the font the system really matched, while QFont only repeats what was asked
// for. The test therefore needs DejaVu Sans Mono to be installed.
TEST(HostSessionView, SessionFontNamesItsStyle)
{
    App(); // fonts and key events need the application
    const QFont bold = CHostSessionView::SessionFont("DejaVu Sans Mono Bold");
    EXPECT_EQ(QFontInfo(bold).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_TRUE(QFontInfo(bold).bold());
    EXPECT_FALSE(QFontInfo(bold).italic());
    const QFont both = CHostSessionView::SessionFont("DejaVu Sans Mono Bold Italic");
    EXPECT_TRUE(QFontInfo(both).bold());
    EXPECT_TRUE(QFontInfo(both).italic());
    // A family the system lacks gives the installed fixed-pitch family, not
    // whatever fontconfig would match for the name.
    const QFont missing = CHostSessionView::SessionFont("Kvn Missing Family Bold");
    EXPECT_EQ(QFontInfo(missing).family(), FixedPitchFamily());
    EXPECT_TRUE(QFontDatabase::isFixedPitch(FixedPitchFamily())) << FixedPitchFamily().toStdString();
    // The style suffix is kept even when the family before it is replaced.
    EXPECT_TRUE(QFontInfo(missing).bold());

    // The same kind of name, now given as a session setting, must reach the font the view paints
    // with.
    kvn::consol::ConsoleSettings settings;
    settings.sessionFont = "DejaVu Sans Mono Bold";
    ViewRig rig(25, 80, settings);
    rig.Screen(rig.Blank(), 0);
    rig.view->RenderScreen();
    EXPECT_TRUE(QFontInfo(rig.view->ScreenFont()).bold());
    EXPECT_EQ(QFontInfo(rig.view->ScreenFont()).family(), QStringLiteral("DejaVu Sans Mono"));
}

// The window is 1320 wide so that both screen sizes give whole but different widths: 1320 / 80 is
// 16 after rounding down, and 1320 / 132 is exactly 10.
TEST(HostSessionView, CaretFollowsTheScreenSize)
{
    ViewRig rig(25, 80, {}, {1320, 500});
    rig.Screen(rig.Blank(), 81);
    rig.view->RenderScreen();
    ASSERT_TRUE(rig.view->IsCursorDisplayed());
    EXPECT_EQ(rig.view->CursorRect().topLeft(), QPoint(1 * 16, 20)) << "80 columns: cell 81 is row 1, column 1";
    EXPECT_EQ(rig.view->CursorRect().width(), 2);

    // The host widens the screen to 132 columns.
    ASSERT_TRUE(rig.doc->OnNewDocument(25, 132, 1, 0));
    // Must follow the document's change, since the view keeps its own column count. With the old
    // 80 columns, cell 133 would land in row 1, column 53 instead of column 1.
    rig.view->ScreenSizeChanged();
    rig.Screen(rig.Blank(), 133);
    rig.view->RenderScreen();
    EXPECT_EQ(rig.view->Columns(), 132u);
    EXPECT_EQ(rig.view->CursorRect().topLeft(), QPoint(1 * 10, 20)) << "132 columns: cell 133 is row 1, column 1";
}

// A cursor that does not blink is painted into the image, while a blinking one is added only in
// Composed.
TEST(HostSessionView, CursorForms)
{
    {
        kvn::consol::ConsoleSettings settings;
        settings.cursorBlink = false;
        settings.cursorBlock = true;
        ViewRig rig(25, 80, settings);
        rig.Screen(rig.Blank(), 2);
        rig.view->RenderScreen();
        // Cell 2 starts at 2 * 10 = 20. The height stops at the default text height of 16 although
        // the row is 20 high.
        EXPECT_EQ(rig.view->CursorRect(), QRect(20, 0, 10, 16)) << "block: one character wide";
        EXPECT_FALSE(rig.view->IsCaretVisible()) << "no blinking caret";
        EXPECT_EQ(rig.Centre(2, 0) & 0xFFFFFF, Rgb(255, 255, 255)) << "the cursor is part of the image";
    }
    {
        ViewRig rig;
        rig.Screen(rig.Blank(), 2);
        rig.view->RenderScreen();
        EXPECT_TRUE(rig.view->IsCaretVisible());
        EXPECT_EQ(rig.Centre(2, 0) & 0xFFFFFF, Rgb(0, 0, 0)) << "a blinking caret is not in the image";
        const QImage shown = rig.view->Composed();
        // The caret covers x 20 and 21 from the top of the row, so this pixel lies inside it.
        EXPECT_EQ(shown.pixel(20, 5) & 0xFFFFFF, Rgb(255, 255, 255));
    }
}

// ACP_SCREEN_NOCURSOR must outlast a change of focus, because gaining focus is one of the moments
// when a caret could come back.
TEST(HostSessionView, NoCaretWithoutCursorCapableScreen)
{
    ViewRig rig;
    rig.view->show();
    rig.Screen(rig.Blank(), 2, ACP_SCREEN_NOCURSOR);
    rig.view->RenderScreen();
    EXPECT_FALSE(rig.view->IsCursorDisplayed());
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(rig.view.get(), &out);
    QFocusEvent in(QEvent::FocusIn);
    QApplication::sendEvent(rig.view.get(), &in);
    EXPECT_FALSE(rig.view->IsCursorDisplayed()) << "focus coming back shows no caret";
    EXPECT_FALSE(rig.view->IsCaretVisible());
    const QImage shown = rig.view->Composed();
    // Pixel 21 is the second column of where a caret at cell 2 would stand, so black here means
    // none was drawn.
    EXPECT_EQ(shown.pixel(21, 5) & 0xFFFFFF, Rgb(0, 0, 0));
}

// Delivers the event at once through sendEvent, so its effects can be checked on the next line.
// The button is the one that changed and the buttons are those held down, so a drag move passes
// NoButton with LeftButton held.
void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

TEST(HostSessionView, DoubleClickSendsTheCell)
{
    ViewRig rig;
    rig.Screen(rig.Blank(), 0);
    // x 793 / 10 is column 79 and y 45 / 20 is row 2; the offsets 3 and 5 put the click inside the
    // cell rather than on its edge.
    Mouse(rig.view.get(), QEvent::MouseButtonDblClick, {79 * 10 + 3, 2 * 20 + 5}, Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].id, uint32_t{ACP_INPUT_MOUSECLICK});
    // 16777807 is 0x0100024F: the low byte 0x4F is column 79 and the byte above it is row 2.
    EXPECT_EQ(rig.sent[0].lParam, 16777807u);
}

TEST(HostSessionView, ContextMenuAndClipboard)
{
    ViewRig rig;
    // The clipboard is shared by the whole application, so text left from elsewhere would make
    // paste and view available below.
    QApplication::clipboard()->clear();
    auto cells = rig.Blank();
    // Cell 79 ends row 0, and cells 80 and 81 start row 1, so a selection over them has to cross a
    // row break.
    cells[79] = Cell('A', 0x07);
    cells[80] = Cell('B', 0x07);
    cells[81] = Cell('C', 0x0407); // hidden
    rig.Screen(cells, 0);
    rig.view->RenderScreen();
    EXPECT_FALSE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuCopy));
    EXPECT_FALSE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuPaste));
    EXPECT_FALSE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuViewClipboard));
    EXPECT_TRUE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuInformation));

    // The menu as a right click opens it: four items in order, only the last
    // one available.
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), rig.view->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(rig.view.get(), &event);
    // The menu is found as a child of the view, so it must keep the view as its parent.
    auto* menu = rig.view->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    QList<bool> enabled;
    for (QAction* a : menu->actions()) {
        texts << a->text();
        enabled << a->isEnabled();
    }
    EXPECT_EQ(texts, (QStringList{"copy selection", "paste to cursor location", "view clipboard contents",
                                  "session information"}));
    EXPECT_EQ(enabled, (QList<bool>{false, false, false, true}));
    menu->hide();

    // A drag from the last cell of row 0 to the second cell of row 1.
    Mouse(rig.view.get(), QEvent::MouseButtonPress, {795, 5}, Qt::LeftButton, Qt::LeftButton);
    // This first move stays in the cell of the press, column 79 of row 0. The next one reaches
    // column 1 of row 1, so the selection runs over cells 79 to 81.
    Mouse(rig.view.get(), QEvent::MouseMove, {796, 6}, Qt::NoButton, Qt::LeftButton);
    Mouse(rig.view.get(), QEvent::MouseMove, {15, 25}, Qt::NoButton, Qt::LeftButton);
    ASSERT_TRUE(rig.view->Selection().IsSelected());
    rig.view->RenderScreen();
    EXPECT_EQ(rig.Centre(0, 1) & 0xFFFFFF, Rgb(0, 196, 196)) << "highlighted black on cyan";
    EXPECT_TRUE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuCopy));
    rig.view->RunMenuCommand(CHostSessionView::kMenuCopy);
    // The row break is copied as CR LF, and the hidden C comes out as a space, so its text does
    // not reach the clipboard.
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("A\r\nB "));
    EXPECT_TRUE(rig.view->IsMenuItemEnabled(CHostSessionView::kMenuPaste));
    // The upper 16 bits of a cell are its attribute word, which is back to the 0x07 it had before
    // the highlight.
    EXPECT_EQ(rig.doc->Cells()[80] >> 16, 0x07u) << "the highlight is undone after the copy";

    // Paste sends every byte under one hAcp; view shows the text.
    QApplication::clipboard()->setText(QStringLiteral("AB\r\n\u00e9"));
    // Leaves only the input made by the paste to be counted.
    rig.sent.clear();
    rig.view->RunMenuCommand(CHostSessionView::kMenuPaste);
    ASSERT_EQ(rig.sent.size(), 5u);
    // CR and LF go out as two separate keystrokes, and the accented letter as the single byte
    // 0xE9, not as its two UTF-8 bytes.
    const uint32_t expected[] = {0x41, 0x42, 0x0D, 0x0A, 0xE9};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rig.sent[i].id, uint32_t{ACP_INPUT_KEYSTROKE});
        EXPECT_EQ(rig.sent[i].lParam, expected[i]);
        EXPECT_EQ(rig.sent[i].hAcp, rig.sent[0].hAcp);
    }
    rig.view->RunMenuCommand(CHostSessionView::kMenuViewClipboard);
    rig.view->RunMenuCommand(CHostSessionView::kMenuInformation);
    ASSERT_EQ(rig.boxes.size(), 2u);
    // Nothing stands before the bar because this box has no title. The box text is UTF-8, so the
    // accented letter is C3 A9 here.
    EXPECT_EQ(rig.boxes[0], "|AB\r\n\xC3\xA9");
    EXPECT_NE(rig.boxes[1].find("- Local Session Information -\n\nSession name:\t\tSESS\n"), std::string::npos);
    EXPECT_NE(rig.boxes[1].find("Rows x Columns:\t\t25 x 80\n"), std::string::npos);
    EXPECT_NE(rig.boxes[1].find("Host language:\t\tEnglish US\n"), std::string::npos);
    // Leaves no text behind for a later test that expects an empty clipboard.
    QApplication::clipboard()->clear();
}

TEST(HostSessionView, PrintColumnSearch)
{
    // The search starts a tenth above the screen's columns, rounded down (80 gives 88, 132 gives
    // 145), and goes up in steps of 5.
    EXPECT_EQ(CHostSessionView::PrintColumnCandidates(80), (std::vector<uint32_t>{88, 93, 98, 103, 108, 113, 118}));
    EXPECT_EQ(CHostSessionView::PrintColumnCandidates(132).front(), 145u);
    std::vector<uint32_t> tried;
    // The extent shrinks as the candidate grows: 88 and 93 are too wide.
    auto extent = [](uint32_t candidate) { return static_cast<int>(80 * 1000 / candidate); };
    EXPECT_EQ(CHostSessionView::ChoosePrintColumns(80, 850, extent, &tried), 98u);
    EXPECT_EQ(tried, (std::vector<uint32_t>{88, 93, 98}));
    tried.clear();
    // Even 118 gives 677, far above 10, so all seven candidates are tried before the last is
    // taken.
    EXPECT_EQ(CHostSessionView::ChoosePrintColumns(80, 10, extent, &tried), 118u) << "none fits: the last one";
    EXPECT_EQ(tried.size(), 7u);
}

std::string RunPdfToText(const QString& pdf)
{
    // The -layout option keeps the horizontal spacing, which the check for blanked cells depends
    // on, and "-" sends the text to standard output. The quotes keep a path with spaces in one
    // piece.
    return kvntest::CommandOutput("pdftotext -layout '" + pdf.toStdString() + "' - 2>/dev/null");
}

TEST(HostSessionView, PrintsToPdf)
{
    // Without the tool the PDF cannot be read back, so the test is skipped rather than failed.
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    ViewRig rig;
    auto cells = rig.Blank();
    const std::string first = "FIRST ROW OF THE SCREEN";
    const std::string second = "SECOND ROW SECRET=";
    for (size_t i = 0; i < first.size(); ++i)
        cells[i] = Cell(static_cast<uint8_t>(first[i]), 0x1F);
    for (size_t i = 0; i < second.size(); ++i)
        cells[80 + i] = Cell(static_cast<uint8_t>(second[i]), 0x07);
    // The second text is 18 characters long, so the hidden cells are columns 18 to 21 of row 1 and
    // the Z below is column 22.
    for (size_t i = 0; i < 4; ++i)
        cells[80 + second.size() + i] = Cell('X', 0x0407); // hidden
    cells[80 + second.size() + 4] = Cell('Z', 0x07);
    rig.Screen(cells, 0);
    rig.view->SetTitle("SESS on SERVER1");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QPrinter printer(QPrinter::HighResolution);
    // PDF output needs no installed printer, so the test also runs on a machine without one.
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("screen.pdf"));
    ASSERT_TRUE(rig.view->Print(printer));
    EXPECT_EQ(rig.view->LastPrintTried().front(), 88u);
    const std::string text = RunPdfToText(dir.filePath("screen.pdf"));
    const size_t header = text.find("KORVANE");
    const size_t row1 = text.find(first);
    const size_t row2 = text.find("SECOND ROW SECRET=");
    ASSERT_NE(header, std::string::npos) << text;
    EXPECT_NE(text.find("SESS on SERVER1"), std::string::npos) << text;
    ASSERT_NE(row1, std::string::npos) << text;
    ASSERT_NE(row2, std::string::npos) << text;
    // Offsets in the extracted text follow the page from top to bottom: the header, then row 0,
    // then row 1.
    EXPECT_LT(header, row1);
    EXPECT_LT(row1, row2);
    EXPECT_EQ(text.find("XXXX"), std::string::npos) << "hidden cells print blank";
    // Four spaces between the equals sign and Z show that hidden cells keep their width, so what
    // follows them stays in its column.
    EXPECT_NE(text.find("SECRET=    Z"), std::string::npos) << text;

    // A screen without rows prints nothing.
    ViewRig none(25, 80);
    none.doc->Cells(); // no screen yet: empty, but the page is still printed
    QPrinter second_printer(QPrinter::HighResolution);
    second_printer.setOutputFormat(QPrinter::PdfFormat);
    second_printer.setOutputFileName(dir.filePath("empty.pdf"));
    // Print succeeds here although the document has no cells; the page simply carries no screen
    // text.
    EXPECT_TRUE(none.view->Print(second_printer));
    EXPECT_EQ(RunPdfToText(dir.filePath("empty.pdf")).find("ROW"), std::string::npos);
}

} // namespace
