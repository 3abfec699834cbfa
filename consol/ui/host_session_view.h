#pragma once
// CHostSessionView: the console's screen. It paints its document's cells
// into an off-screen image (one fixed-pitch font fitted to the window, each
// run of equal attribute words in its colours, no antialiasing), draws the
// host cursor itself (a blinking caret, or part of the image when the
// cursor does not blink), turns keys, double clicks and drags into the
// console's input and selection, offers the context menu and prints the
// screen. It runs on the GUI thread, which is the console's own thread.
#include "consol/console_keyboard.h"
#include "consol/console_selection.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CHostSessionDoc;
class QMenu;
class QPainter;
class QPrinter;

namespace kvn::consol {
class CConsoleInput;
}

class CHostSessionView : public QWidget {
public:
    // Context menu item ids.
    enum : int { kMenuCopy = 10, kMenuViewClipboard = 12, kMenuPaste = 13, kMenuInformation = 14 };
    // The caret's blink period.
    static constexpr int kCaretBlinkMs = 530;
    // The default text height of the frame (the cursor's height at most).
    static constexpr int kDefaultTextHeight = 16;

    // A box the view shows (title may be empty).
    using BoxSink = std::function<void(const std::string& title, const std::string& text)>;

    CHostSessionView(CHostSessionDoc& doc, kvn::consol::CConsoleInput& input, QWidget* parent = nullptr);
    ~CHostSessionView() override;

    // Colour of a colour index (0-7) with bright and dim as the screen shows
    // them.
    static QColor ColorOf(uint32_t index, bool bright, bool dim);
    // Foreground and background of an attribute word (printing: black on
    // white).
    static void CellColors(uint16_t attributes, bool printing, QColor& foreground, QColor& background);
    // Character width and height of a rectangle for rows x columns.
    static QSize FitCell(int width, int height, uint32_t rows, uint32_t cols);
    // The font of a stored session font name: " Bold", " Italic" or both at
    // the end name the style of the family before them; a family the system
    // lacks gives the installed fixed-pitch family (FixedPitchFamily).
    static QFont SessionFont(const std::string& name);
    // The column counts printing tries for a screen of cols columns.
    static std::vector<uint32_t> PrintColumnCandidates(uint32_t cols);
    // The candidate printing takes: the first whose extent of cols
    // characters (extentOf) fits the width, else the last one; tried gets the
    // candidates in the order they were tried.
    static uint32_t ChoosePrintColumns(uint32_t cols, int width, const std::function<int(uint32_t)>& extentOf,
                                       std::vector<uint32_t>* tried = nullptr);

    // The first update: column count, cursor and context menu.
    void InitialUpdate();
    // The document's redraw request.
    void Redraw();
    // Rows or columns changed: the column count and font are taken again.
    void ScreenSizeChanged();
    // The frame's size or bars changed: the image is made again.
    void SetFirstDraw() { m_bFirstDraw = true; }

    // Paints the document into the image now (what a paint does when the
    // redraw flag is set); returns the image.
    const QImage& RenderScreen();
    const QImage& Image() const { return m_image; }
    // What the window shows: the image with a visible caret on it.
    QImage Composed() const;
    QSize CellSize() const { return {m_nCharWidth, m_nRowHeight}; }
    const QFont& ScreenFont() const { return m_font; }
    uint32_t Columns() const { return m_nCols; }

    // The cursor.
    bool IsCursorDisplayed() const { return m_bCursorDisplayed; }
    bool IsCaretVisible() const { return m_bCursorDisplayed && !OwnCursor() && m_bCaretOn; }
    QRect CursorRect() const;
    void RemoveCursor();
    void ShowCursor();

    // Selection, clipboard and the context menu.
    kvn::consol::CConsoleSelection& Selection() { return m_selection; }
    void CopySelection();
    void Paste(int menuId);
    // Which context menu items are available now (by id).
    bool IsMenuItemEnabled(int id) const;
    void RunMenuCommand(int id);
    std::string SessionInformation() const;
    // Menu keys of the keypads.
    bool SendMenuKey(uint32_t commandId);

    // Printing onto a printer (PDF output works headless). Returns false
    // when nothing was printed.
    bool Print(QPrinter& printer);
    // The column count the last print chose.
    uint32_t LastPrintColumns() const { return m_nLastPrintCols; }
    // The candidates the last print tried, in order.
    const std::vector<uint32_t>& LastPrintTried() const { return m_printTried; }
    bool IsPrintPreview() const { return m_bPrintPreview; }
    void FilePrintPreview();
    void EndPrintPreview();
    void FilePrint();
    void FilePrintSetup();
    // The application's printer, whose Print Setup serves every print (the
    // view keeps a printer of its own without one).
    using PrinterSource = std::function<QPrinter*()>;
    void SetPrinterSource(PrinterSource source) { m_printerSource = std::move(source); }
    QPrinter& Printer();

    // The document title (session " on " server) the page header and the
    // boxes show.
    void SetTitle(std::string title) { m_strTitle = std::move(title); }
    const std::string& Title() const { return m_strTitle; }

    void SetBoxSink(BoxSink sink) { m_boxSink = std::move(sink); }
    kvn::consol::CConsoleKeyboard& Keyboard() { return m_keyboard; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    bool OwnCursor() const;
    void MakeImage();
    void MakeFont(const QSize& area);
    void DrawRows(QPainter& painter, int rowHeight, int charWidth, bool printing);
    void DrawRow(QPainter& painter, uint32_t row, int y, int charWidth, bool printing);
    void InitializeCursor();
    void DrawOwnCursor(QPainter& painter);
    void Box(const std::string& title, const std::string& text);
    bool CellOf(const QPoint& point, uint32_t& column, uint32_t& row) const;
    void BuildContextMenu();
    void PrintPageHeader(QPainter& painter, const QRect& page, int& top);

    CHostSessionDoc& m_doc;
    kvn::consol::CConsoleInput& m_input;
    kvn::consol::CConsoleSelection m_selection;
    kvn::consol::CConsoleKeyboard m_keyboard;
    BoxSink m_boxSink;
    std::string m_strTitle;

    QImage m_image;
    QFont m_font;
    QSize m_fontArea;
    int m_nRowHeight = 0;
    int m_nCharWidth = 0;
    uint32_t m_nCols = 0;
    uint32_t m_nRows = 0;
    bool m_bFirstDraw = true;

    int m_nCursorWidth = 2;
    int m_nCursorHeight = kDefaultTextHeight;
    bool m_bCursorDisplayed = false;
    bool m_bCaretOn = true;
    QTimer m_caretTimer;

    QMenu* m_pContextMenu = nullptr;
    PrinterSource m_printerSource;
    std::unique_ptr<QPrinter> m_pOwnPrinter;
    bool m_bPrintPreview = false;
    uint32_t m_nLastPrintCols = 0;
    std::vector<uint32_t> m_printTried;
};
