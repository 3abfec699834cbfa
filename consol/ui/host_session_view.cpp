/*
 * Paints a document's character cells into a cached image and turns key, mouse, menu and print
 * events into calls on the input, the selection and the document. A change marks the document for
 * redraw; the next paintEvent runs RenderScreen, which renews image and font where the size
 * changed, draws rows as runs of equal attributes and clears the mark. A blinking caret is laid
 * over the image at paint time, while the document's own cursor is drawn into it. Printing shares
 * the row drawing but fits its own font to the page. InitialUpdate must run first, since it passes
 * session handle and keyboard settings on.
 */
#include "consol/ui/host_session_view.h"

#include "acp/acp_ids.h"
#include "basui/ui/fixed_font.h"
#include "client/client_messages.h"
#include "consol/code_pages.h"
#include "consol/console_input.h"
#include "consol/host_session_doc.h"
#include "consol/ui/key_event_adapter.h"
#include "log/trace.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrintPreviewDialog>
#include <QPrinter>

#include <algorithm>
#include <array>
#include <ctime>

namespace {

// Added to or taken from kNormal: 196 + 59 = 255 for a bright component and 196 - 59 = 137 for a
// dim one.
constexpr int kStep = 0x3B;
constexpr int kNormal = 196;

// The fixed string the run positions are measured on.
const QString& MeasureString()
{
    // Built once on first use. The 62-character pattern is appended until it reaches 248
    // characters and is then cut to 198.
    static const QString s = [] {
        const QString pattern = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
        QString out;
        while (out.size() < 198)
            out += pattern;
        return out.left(198);
    }();
    return s;
}

const char* HostLanguageName(uint32_t language)
{
    switch (language) {
    case 2: return "English US";
    case 3: return "UK 166";
    case 4: return "UK 168";
    case 5: return "French 189";
    case 6: return "French 120";
    case 7: return "French QWERTY";
    case 8: return "Danish";
    case 9: return "German";
    case 10: return "Belgian";
    case 11: return "Italian";
    case 12: return "Spanish";
    case 13: return "Swiss";
    case 14: return "Japan 3174 Layout 16";
    case 15: return "Hebrew";
    case 16: return "Israeli";
    case 17: return "Japan 3174 Layout 17";
    default: return "Default";
    }
}

const char* KeyboardLayoutName(uint32_t layout)
{
    switch (layout) {
    case 1: return "KEYBOARD_QEL101_US";
    case 2: return "KEYBOARD_QEL3270A_US";
    case 3: return "KEYBOARD_QEL3270B_US";
    case 4: return "KEYBOARD_HOBTYPE7_US";
    case 5: return "KEYBOARD_KB3270_US";
    case 6: return "KEYBOARD_KB3270A_US";
    case 7: return "KEYBOARD_LAPTOP85A_US";
    case 51: return "KEYBOARD_QEL106_JP";
    default: return "Other";
    }
}

std::string TimeText(std::time_t t)
{
    // Zero stands for a time that has not been recorded, so it is not shown as the start of the
    // epoch.
    if (t == 0)
        return "n/a";
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m-%d %Y %H:%M", &tm);
    return buf;
}

// The glyph of each code page 437 byte (all of them lie in the basic plane).
const QChar* GlyphTable()
{
    // Filled on first use and kept, so drawing a cell costs one lookup. CellText masks the index
    // with 0xFF, which keeps it inside the 256 entries.
    static const auto table = [] {
        std::array<QChar, 256> t{};
        for (int b = 0; b < 256; ++b)
            t[static_cast<size_t>(b)] = QChar(static_cast<char16_t>(kvn::consol::Cp437ToUnicode(static_cast<uint8_t>(b))));
        return t;
    }();
    return table.data();
}

// Turns cells into text of the same length, one character per cell: 0x00070041 becomes 'A'. The
// text starts as blanks, so a hidden cell skipped in print still holds its column. On screen
// hidden cells are converted too, and CellColors conceals them.
QString CellText(std::span<const uint32_t> cells, bool printing)
{
    const QChar* glyphs = GlyphTable();
    QString text(static_cast<qsizetype>(cells.size()), QChar(' '));
    QChar* out = text.data();
    for (size_t i = 0; i < cells.size(); ++i) {
        const uint32_t cell = cells[i];
        if (printing && ((cell >> 16) & CHostSessionDoc::kAttrHidden))
            continue;
        out[i] = glyphs[cell & 0xFF];
    }
    return text;
}

} // namespace

// The keyboard gets the address of the view's selection and two callbacks for copy and paste. The
// paste callback passes kMenuPaste because Paste also serves the menu item that merely shows the
// clipboard.
CHostSessionView::CHostSessionView(CHostSessionDoc& doc, kvn::consol::CConsoleInput& input, QWidget* parent)
    : QWidget(parent), m_doc(doc), m_input(input), m_selection(doc),
      m_keyboard(input, &m_selection, {[this] { CopySelection(); }, [this] { Paste(kMenuPaste); }})
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::CHostSessionView");
    // The image covers the widget on each paint, so Qt need not erase the background first, which
    // would flicker.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, move events come only while a button is held, which is all a drag needs.
    setMouseTracking(false);
    m_caretTimer.setInterval(kCaretBlinkMs);
    connect(&m_caretTimer, &QTimer::timeout, this, [this] {
        // A blink flips the flag and repaints the cursor's rectangle. The document is not marked
        // for redraw, so the cached image is reused.
        m_bCaretOn = !m_bCaretOn;
        update(CursorRect());
    });
}

CHostSessionView::~CHostSessionView() = default;

// Index bit 4 is red, 2 is green and 1 is blue. Index 4 gives (196, 0, 0), (255, 0, 0) when bright
// and (137, 0, 0) when dim; bright and dim together cancel out to 196.
QColor CHostSessionView::ColorOf(uint32_t index, bool bright, bool dim)
{
    auto component = [&](bool on) {
        if (!on)
            return 0;
        int v = kNormal;
        if (bright)
            v += kStep;
        if (dim)
            v -= kStep;
        return v;
    };
    return QColor(component(index & 4), component(index & 2), component(index & 1));
}

// Bits 0-2 are the foreground, 3 its bright bit, 4-6 the background, 7 its bright bit, and 0x800
// dims the foreground. So 0x1F is (255, 255, 255) on (0, 0, 196). Print ignores colour, and there
// CellText leaves hidden characters blank instead.
void CHostSessionView::CellColors(uint16_t attributes, bool printing, QColor& foreground, QColor& background)
{
    if (printing) {
        foreground = Qt::black;
        background = Qt::white;
        return;
    }
    background = ColorOf((attributes >> 4) & 7, attributes & 0x80, false);
    foreground = ColorOf(attributes & 7, attributes & 0x08, attributes & 0x800);
    // Painting the text in its own background colour conceals it and still fills the cell.
    if (attributes & CHostSessionDoc::kAttrHidden)
        foreground = background;
}

// Finds the cell for a grid within an area, no taller than 1.5 times its width and no wider than
// its uncapped height. 800 x 600 for 25 rows of 80 starts as 10 x 24 and becomes 10 x 15; 1600 x
// 250 starts as 20 x 10 and becomes 10 x 10.
QSize CHostSessionView::FitCell(int width, int height, uint32_t rows, uint32_t cols)
{
    // An empty grid would divide by zero below; it and a negative area yield a 0 x 0 cell, which
    // callers raise to a font size of at least 1.
    if (rows < 1 || cols < 1 || width < 0 || height < 0)
        return {0, 0};
    int w = width / static_cast<int>(cols);
    int h = height / static_cast<int>(rows);
    const int before = h;
    h = std::min(h, static_cast<int>(1.5 * w));
    w = std::min(w, before);
    return {w, h};
}

// Builds the face and style without a size; MakeFont, Print and PrintPageHeader set that for their
// own device. Fixed pitch and no kerning keep the columns aligned.
QFont CHostSessionView::SessionFont(const std::string& name)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::SessionFont");
    const SessionFontName parsed = ParseSessionFontName(name);
    const bool bold = parsed.bold;
    const bool italic = parsed.italic;
    QFont font(InstalledFontFamily(parsed.family));
    font.setStyleHint(QFont::TypeWriter, QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoAntialias | QFont::NoSubpixelAntialias));
    font.setFixedPitch(true);
    font.setKerning(false);
    font.setBold(bold);
    font.setItalic(italic);
    return font;
}

// Lists column counts to try, from 10% above the real count up to but not including 50% above, in
// steps of 5. For 80 columns that is 88, 93, 98, 103, 108, 113 and 118.
std::vector<uint32_t> CHostSessionView::PrintColumnCandidates(uint32_t cols)
{
    std::vector<uint32_t> out;
    for (uint32_t c = cols + cols / 10; c < cols + cols / 2; c += 5)
        out.push_back(c);
    // With one column both limits are 1 and the loop adds nothing. The fallback keeps the list
    // non-empty, which ChoosePrintColumns relies on when it takes the last entry.
    if (out.empty())
        out.push_back(cols + cols / 10);
    return out;
}

// Tries the candidates in rising order and returns the first whose measured text fits the width.
// More columns mean a smaller cell, so the first fit has the largest font. If none fits, the last
// and smallest is used. A caller that passes tried gets the candidates measured, including the
// chosen one.
uint32_t CHostSessionView::ChoosePrintColumns(uint32_t cols, int width, const std::function<int(uint32_t)>& extentOf,
                                              std::vector<uint32_t>* tried)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::ChoosePrintColumns");
    const auto candidates = PrintColumnCandidates(cols);
    for (uint32_t candidate : candidates) {
        if (tried)
            tried->push_back(candidate);
        const int extent = extentOf(candidate);
        if (extent <= width)
            return candidate;
        KVN_LOG(LOG_ERROR,
                "Font too large: DCWidth:%d WinWidth:%d ActCols:%d CalcCols:%d MaxCols:%d will select again.", extent,
                width, cols, candidate, cols + cols / 2);
    }
    return candidates.back();
}

void CHostSessionView::InitialUpdate()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnInitialUpdate");
    m_input.SetSessionHandle(m_doc.GetSessionHandle());
    // Starts from the keyboard's present context so that fields not set here keep their values.
    kvn::consol::KeyContext context = m_keyboard.Context();
    context.layout = m_doc.Settings().keyboardLayout;
    context.hostLanguage = m_doc.Settings().hostLanguage;
    context.keypadType = m_doc.GetKeypadType();
    context.shiftCodes = (m_doc.GetOptions() & 1) != 0;
    context.remaps = m_doc.Settings().remaps;
    m_keyboard.SetContext(context);
    m_nCols = m_doc.GetCols();
    m_nRows = m_doc.GetRows();
    // Forces a new image on the next render, whatever size the widget has by then.
    m_bFirstDraw = true;
    InitializeCursor();
    BuildContextMenu();
}

// This merely schedules a paint. Whether the cells are drawn again depends on the document's
// redraw mark, which RenderScreen tests.
void CHostSessionView::Redraw()
{
    update();
}

void CHostSessionView::ScreenSizeChanged()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::ScreenSizeChanged");
    KVN_LOG(LOG_TRACE, "Screen size changed. Rows: %d Cols: %d", m_doc.GetRows(), m_doc.GetCols());
    m_nCols = m_doc.GetCols();
    m_nRows = m_doc.GetRows();
    // A default QSize is invalid and differs from the widget's size, so the next render makes a
    // new font for the new grid even though the window has not changed.
    m_fontArea = QSize();
    // Without the mark RenderScreen would return the cached image of the old grid.
    m_doc.SetRedraw(true);
    update();
}

void CHostSessionView::MakeImage()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::MakeImage");
    KVN_LOG(LOG_TRACE, "m_bFirstDraw: %d  m_bFirstDrawPending: %d", m_bFirstDraw ? 1 : 0, 0);
    // A painter cannot work on an empty image, so a widget without area still gets one pixel.
    // RenderScreen compares against the same enlarged size, so it does not rebuild the image on
    // each call.
    const QSize area = size().expandedTo(QSize(1, 1));
    m_image = QImage(area, QImage::Format_RGB32);
    m_image.fill(Qt::black);
    m_bFirstDraw = false;
    // The new image is plain black, so the cells have to be drawn again even if the document has
    // not changed.
    m_doc.SetRedraw(true);
}

void CHostSessionView::MakeFont(const QSize& area)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::MakeFont");
    const uint32_t layout = m_doc.Settings().keyboardLayout;
    const std::string& face = m_doc.Settings().sessionFont;
    static const char* const known[] = {"Lucida Console", "Terminal", "Fixedsys", "Courier New"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return face == k; }))
        KVN_LOG(LOG_TRACE, "Unexpected font facename encountered: %s", face.c_str());
    KVN_LOG(LOG_TRACE, "Keyboard layout: %s", KeyboardLayoutName(layout));
    m_fontArea = area;
    // m_fontArea above records the area this font fits, and RenderScreen calls here again only
    // when that differs from the widget's size.
    const QSize cell = FitCell(area.width(), area.height(), m_nRows, m_nCols);
    m_nCharWidth = cell.width();
    // Rows are spread over the full height while the font keeps the capped one: at 800 x 600 with
    // 25 rows they lie 24 pixels apart and the font is 15 high.
    m_nRowHeight = m_nRows ? area.height() / static_cast<int>(m_nRows) : 0;
    m_font = SessionFont(face);
    // Qt accepts only pixel sizes above zero, and FitCell can return 0 for a very small window.
    m_font.setPixelSize(std::max(1, cell.height()));
    // The glyphs advance by exactly one cell.
    const int advance = QFontMetrics(m_font).horizontalAdvance(QChar('M'));
    // A run is drawn with one drawText call and the next starts at its column times the cell
    // width, so any difference in advance would add up along the run. A cell of 10 and a glyph
    // advance of 9 give a spacing of 1.
    m_font.setLetterSpacing(QFont::AbsoluteSpacing, cell.width() - advance);
    KVN_LOG(LOG_TRACE, "Font Character Set: OEM_CHARSET");
    KVN_LOG(LOG_TRACE, "Font: %s height %d width %d", QFontInfo(m_font).family().toUtf8().constData(),
            cell.height(), cell.width());
}

// Brings the cached image up to date and returns it; the reference stays tied to the view. Without
// a redraw mark this ends early, which keeps caret blinks cheap.
const QImage& CHostSessionView::RenderScreen()
{
    // Zero columns mean that no grid size has been taken from the document yet.
    if (m_nCols == 0) {
        m_nCols = m_doc.GetCols();
        m_nRows = m_doc.GetRows();
    }
    // This comes before the test of the redraw mark because MakeImage sets the mark itself.
    if (m_bFirstDraw || m_image.size() != size().expandedTo(QSize(1, 1)))
        MakeImage();
    if (!m_doc.GetRedraw())
        return m_image;
    QPainter painter(&m_image);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(m_image.rect(), Qt::black);
    const QSize area = size();
    if (area != m_fontArea)
        MakeFont(area);
    painter.setFont(m_font);
    if (!m_doc.IsEmpty() && m_doc.HasBuffer())
        DrawRows(painter, m_nRowHeight, m_nCharWidth, false);
    // The cursor's size derives from the cell, so this must follow MakeFont. It also schedules
    // another paint, which finds the mark cleared below and so does not render again.
    InitializeCursor();
    if (m_bCursorDisplayed && OwnCursor())
        DrawOwnCursor(painter);
    m_doc.SetRedraw(false);
    return m_image;
}

void CHostSessionView::DrawRows(QPainter& painter, int rowHeight, int charWidth, bool printing)
{
    const uint32_t rows = std::min(m_nRows, m_doc.GetRows());
    const int32_t last = m_doc.GetLastRow();
    for (uint32_t r = 0; r < rows; ++r) {
        // A last row of zero or more ends the drawing before that row: 10 draws rows 0 to 9. A
        // negative value sets no limit.
        if (last >= 0 && static_cast<int32_t>(r) >= last)
            break;
        DrawRow(painter, r, static_cast<int>(r) * rowHeight, charWidth, printing);
    }
}

// Splits the row into runs of cells with identical attributes and draws each run with one fill and
// one text call. Attributes 07 07 07 1F give a run over columns 0-2 and another for column 3.
void CHostSessionView::DrawRow(QPainter& painter, uint32_t row, int y, int charWidth, bool printing)
{
    const auto cells = m_doc.Cells();
    const uint32_t cols = std::min(m_nCols, m_doc.GetCols());
    // The buffer is laid out by the document's own column count, so that is the stride even when
    // the view draws fewer columns.
    const size_t start = size_t{row} * m_doc.GetCols();
    // A buffer too short for this row is skipped, as reading on would pass its end.
    if (start + cols > cells.size())
        return;
    // One font for the row; an underlined run switches to its copy.
    const QFont plain = painter.font();
    QFont underlined = plain;
    underlined.setUnderline(true);
    bool underlineOn = false;
    // Measured for the painter's own device, because a printer's resolution differs from the
    // screen's.
    const QFontMetrics metrics(plain, painter.device());
    const int height = printing ? static_cast<int>(1.5 * metrics.height()) : m_nRowHeight;
    const int ascent = metrics.ascent();
    uint32_t col = 0;
    while (col < cols) {
        const auto attributes = static_cast<uint16_t>(cells[start + col] >> 16);
        uint32_t end = col + 1;
        while (end < cols && static_cast<uint16_t>(cells[start + end] >> 16) == attributes)
            ++end;
        QColor fg;
        QColor bg;
        CellColors(attributes, printing, fg, bg);
        const int x = static_cast<int>(col) * charWidth;
        const int width = static_cast<int>(end - col) * charWidth;
        // Paper keeps its own background, so just the screen gets the fill.
        if (!printing)
            painter.fillRect(QRect(x, y, width, height), bg);
        const bool underline = (attributes & 0x200) != 0;
        // The font is changed only where underlining starts or stops, as most neighbouring runs
        // can share one.
        if (underline != underlineOn) {
            painter.setFont(underline ? underlined : plain);
            underlineOn = underline;
        }
        painter.setPen(fg);
        // drawText takes the baseline, so the ascent is added to the top of the row.
        painter.drawText(QPoint(x, y + ascent), CellText(cells.subspan(start + col, end - col), printing));
        col = end;
    }
    // Hands the painter back with the font it came with; the next row reads its plain font from
    // the painter.
    if (underlineOn)
        painter.setFont(plain);
}

bool CHostSessionView::OwnCursor() const
{
    return m_doc.OwnCursor();
}

// Sizes the cursor from the current cell and shows it, or removes it when the session has none. It
// is one cell wide for a block cursor once the cell width is known, otherwise 2 pixels, and no
// taller than a row.
void CHostSessionView::InitializeCursor()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::InitializeCursor");
    if (!m_doc.IsCursorCapable()) {
        KVN_LOG(LOG_TRACE, "Session not cursor capable");
        RemoveCursor();
        return;
    }
    m_nCursorWidth = m_doc.BlockCursor() && m_nCharWidth > 0 ? m_nCharWidth : 2;
    m_nCursorHeight = kDefaultTextHeight;
    if (m_nRowHeight > 0 && m_nRowHeight < m_nCursorHeight)
        m_nCursorHeight = m_nRowHeight;
    KVN_LOG(LOG_TRACE, "Constructing cursor with height: %d", m_nCursorHeight);
    ShowCursor();
}

// Turns the linear cursor position into pixels: position 165 with 80 columns is column 5 of row 2,
// at (50, 48) for cells 10 wide and rows 24 high. With no columns yet the rectangle is empty,
// which avoids dividing by zero.
QRect CHostSessionView::CursorRect() const
{
    if (m_nCols == 0)
        return {};
    const uint32_t cursor = m_doc.GetCursor();
    const int col = static_cast<int>(cursor % m_nCols);
    const int row = static_cast<int>(cursor / m_nCols);
    return {col * m_nCharWidth, row * m_nRowHeight, m_nCursorWidth, m_nCursorHeight};
}

void CHostSessionView::DrawOwnCursor(QPainter& painter)
{
    painter.fillRect(CursorRect(), QColor(255, 255, 255));
}

// May be called again while the cursor is shown; it then restarts the blink in its visible phase.
// The timer runs only for the blinking caret and only with focus; otherwise focusInEvent starts it
// later.
void CHostSessionView::ShowCursor()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::ShowCursor");
    if (m_bCursorDisplayed) {
        KVN_LOG(LOG_TRACE, "Cursor already displayed. Skipping");
    } else {
        KVN_LOG(LOG_TRACE, "Showing cursor");
        m_bCursorDisplayed = true;
    }
    m_bCaretOn = true;
    if (!OwnCursor() && hasFocus())
        m_caretTimer.start();
    update(CursorRect());
}

void CHostSessionView::RemoveCursor()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::RemoveCursor");
    if (!m_bCursorDisplayed) {
        KVN_LOG(LOG_TRACE, "Cursor not displayed. Skipping");
        return;
    }
    KVN_LOG(LOG_TRACE, "Removing cursor");
    m_bCursorDisplayed = false;
    m_caretTimer.stop();
    update();
}

// Returns a copy of the last rendered image with the caret applied as paintEvent does it. Painting
// detaches the copy, so m_image stays free of the caret. It does not render, so changes since the
// last RenderScreen are absent.
QImage CHostSessionView::Composed() const
{
    QImage out = m_image;
    if (IsCaretVisible() && !out.isNull()) {
        QPainter painter(&out);
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.fillRect(CursorRect(), Qt::white);
    }
    return out;
}

void CHostSessionView::paintEvent(QPaintEvent*)
{
    RenderScreen();
    QPainter painter(this);
    painter.drawImage(0, 0, m_image);
    if (IsCaretVisible()) {
        // XOR with white inverts the pixels beneath, so the character under the caret stays
        // readable. It is done on the widget, which lets the next blink restore the cell from
        // m_image.
        painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        painter.fillRect(CursorRect(), Qt::white);
    }
}

void CHostSessionView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Defers the work: several resizes before a paint cost one new image, not several.
    m_bFirstDraw = true;
}

void CHostSessionView::focusInEvent(QFocusEvent* event)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::focusInEvent");
    QWidget::focusInEvent(event);
    if (!m_doc.IsCursorCapable()) {
        KVN_LOG(LOG_TRACE, "Cursor not activated for session. Skipping");
        return;
    }
    if (!m_bCursorDisplayed) {
        KVN_LOG(LOG_TRACE, "Cursor not displayed for session. Skipping");
        return;
    }
    const QRect r = CursorRect();
    KVN_LOG(LOG_TRACE, "m_nCursor:%d m_nCols:%d lCol:%d lRow:%d cSize[x:%d,cy:%d] point[x:%d,y:%d]",
            m_doc.GetCursor(), m_nCols, m_nCols ? m_doc.GetCursor() % m_nCols : 0,
            m_nCols ? m_doc.GetCursor() / m_nCols : 0, r.width(), r.height(), r.x(), r.y());
    // Starts in the visible phase, so the caret shows at once when the window gets the focus.
    m_bCaretOn = true;
    if (!OwnCursor())
        m_caretTimer.start();
    update(r);
}

// Stops the blink; focusInEvent starts it again, and ShowCursor will not while the focus is
// elsewhere.
void CHostSessionView::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnKillFocus");
    m_caretTimer.stop();
}

// Returning false stops Qt from moving the focus on Tab and Backtab, so both reach keyPressEvent.
bool CHostSessionView::focusNextPrevChild(bool)
{
    // Tab belongs to the host.
    return false;
}

// Offers the key first as a key code and then, if that was not taken, as text. An event neither
// step handles goes to the base class, which leaves it for the parent.
void CHostSessionView::keyPressEvent(QKeyEvent* event)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::keyPressEvent");
    const kvn::consol::KeyStroke key = kvn::consol::KeyStrokeOf(*event);
    // Function, cursor and attention keys keep their codes in the log; a
    // character key's value never reaches it.
    KVN_LOG(LOG_TRACE, "Virtual Key: 0x%x nRepCnt: %d nFlags: 0x%x", kvn::consol::IsCharacterVk(key.vk) ? 0 : key.vk, 1,
            key.extended ? 0x100 : 0);
    // Alt alone takes the system key path; Ctrl and Alt together go the ordinary way.
    bool handled = key.alt && !key.ctrl ? m_keyboard.SysKeyDown(key) : m_keyboard.KeyDown(key);
    // The text is used only if no character is pending in the keyboard, so that one press is not
    // entered twice.
    if (!handled && !m_keyboard.IsCharacterPending() && !key.alt) {
        const QString text = event->text();
        // Converting to UCS-4 delivers a character outside the basic plane as one code instead of
        // two surrogates.
        for (char32_t c : text.toUcs4()) {
            if (m_keyboard.Character(c, key.shift, key.ctrl, key.alt))
                handled = true;
        }
    }
    // A key can change what the document shows, such as the selection, without any message from
    // the server to cause a paint.
    if (m_doc.GetRedraw())
        update();
    if (handled)
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

void CHostSessionView::keyReleaseEvent(QKeyEvent* event)
{
    const kvn::consol::KeyStroke key = kvn::consol::KeyStrokeOf(*event);
    if (key.vk == 44 && m_keyboard.KeyUp(key)) {
        event->accept();
        return;
    }
    QWidget::keyReleaseEvent(event);
}

// Maps a widget position to a cell using the widget's full size; callers use column and row only
// when this returns true.
bool CHostSessionView::CellOf(const QPoint& point, uint32_t& column, uint32_t& row) const
{
    return kvn::consol::CellAtPoint(point.x(), point.y(), width(), height(), m_doc.GetRows(), m_doc.GetCols(), column,
                                    row);
}

void CHostSessionView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        m_selection.OnButtonDown();
        if (m_doc.GetRedraw())
            update();
    }
    QWidget::mousePressEvent(event);
}

void CHostSessionView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    uint32_t column = 0;
    uint32_t row = 0;
    if (!CellOf(event->position().toPoint(), column, row))
        return;
    // The selection works with linear cell positions: column 5 of row 2 is 2 * 80 + 5 = 165.
    m_selection.DragTo(row * m_doc.GetCols() + column);
    if (m_doc.GetRedraw())
        update();
}

// Passes the cell to the input. The base class is left out because Qt's default handling of a
// double click is to run mousePressEvent again.
void CHostSessionView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    uint32_t column = 0;
    uint32_t row = 0;
    if (CellOf(event->position().toPoint(), column, row))
        m_input.MouseClick(column, row);
}

void CHostSessionView::BuildContextMenu()
{
    // InitialUpdate and contextMenuEvent both call this; the menu is made once and then belongs to
    // the view as its child.
    if (m_pContextMenu)
        return;
    m_pContextMenu = new QMenu(this);
    const std::pair<int, const char*> items[] = {{kMenuCopy, "copy selection"},
                                                 {kMenuPaste, "paste to cursor location"},
                                                 {kMenuViewClipboard, "view clipboard contents"},
                                                 {kMenuInformation, "session information"}};
    for (const auto& [id, text] : items) {
        QAction* action = m_pContextMenu->addAction(QString::fromLatin1(text));
        action->setData(id);
        // The id is copied into the handler, since the array it comes from is gone by the time an
        // item is chosen.
        connect(action, &QAction::triggered, this, [this, id = id] { RunMenuCommand(id); });
    }
    connect(m_pContextMenu, &QMenu::aboutToHide, this, [this] {
        m_selection.RestoreSelection(false);
        if (m_doc.GetRedraw())
            update();
    });
}

// Copy needs a selection; the two clipboard items need non-empty text. The clipboard may offer no
// data at all, hence the null test, and ids not listed stay disabled.
bool CHostSessionView::IsMenuItemEnabled(int id) const
{
    switch (id) {
    case kMenuCopy: return m_selection.IsSelected();
    case kMenuPaste:
    case kMenuViewClipboard: {
        const QMimeData* data = QApplication::clipboard()->mimeData();
        return data && data->hasText() && !data->text().isEmpty();
    }
    case kMenuInformation: return true;
    default: return false;
    }
}

void CHostSessionView::contextMenuEvent(QContextMenuEvent* event)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnContextMenu");
    BuildContextMenu();
    // The states are worked out at each opening because selection and clipboard can change in
    // between. Each action carries its id as data for this purpose.
    for (QAction* action : m_pContextMenu->actions())
        action->setEnabled(IsMenuItemEnabled(action->data().toInt()));
    // popup returns at once, so the choice arrives later through the actions' triggered signal.
    m_pContextMenu->popup(event->globalPos());
    event->accept();
}

void CHostSessionView::RunMenuCommand(int id)
{
    switch (id) {
    case kMenuCopy:
        CopySelection();
        m_selection.RestoreSelection(false);
        break;
    case kMenuPaste:
    case kMenuViewClipboard:
        m_selection.RestoreSelection(false);
        Paste(id);
        break;
    case kMenuInformation:
        m_selection.RestoreSelection(false);
        Box("", SessionInformation());
        break;
    default: m_selection.RestoreSelection(false); break;
    }
    if (m_doc.GetRedraw())
        update();
}

// Builds the text for the information box. Both lines made with snprintf are cut at the buffer's
// size if too long, and a time that is still zero reads "n/a".
std::string CHostSessionView::SessionInformation() const
{
    char line[256];
    std::string text = "- Local Session Information -\n\nSession name:\t\t" + m_doc.GetSessionName() + "\n";
    std::snprintf(line, sizeof line, "Host language:\t\t%s", HostLanguageName(m_doc.Settings().hostLanguage));
    text += line;
    text += "\n";
    std::snprintf(line, sizeof line, "Rows x Columns:\t\t%i x %i", static_cast<int>(m_doc.GetRows()),
                  static_cast<int>(m_doc.GetCols()));
    text += line;
    text += "\n";
    text += "Last server/host update:\t" + TimeText(m_doc.GetLastUpdateTime()) + "\n";
    text += "Last key sent:\t\t" + TimeText(m_input.GetLastKeyTime()) + "\n";
    return text;
}

void CHostSessionView::CopySelection()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::CopySelection");
    const std::string text = m_selection.CopyText();
    // An empty selection leaves the clipboard as it was instead of emptying it.
    if (text.empty())
        return;
    QApplication::clipboard()->setText(QString::fromStdString(text));
    KVN_LOG(LOG_TRACE, "Selection copied to the clipboard (%d bytes).", static_cast<int>(text.size()));
}

// Serves two menu items: kMenuViewClipboard shows the text in a box, and any other id sends it
// through the input as keystrokes. Without text on the clipboard both end in a message. The log
// gets the keystroke count, not the content.
void CHostSessionView::Paste(int menuId)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::Paste");
    const QMimeData* data = QApplication::clipboard()->mimeData();
    if (!data || !data->hasText()) {
        KVN_LOG(LOG_ERROR, "Clipboard format not available");
        Box("", "Clipboard format not available");
        return;
    }
    const std::string text = data->text().toStdString();
    if (menuId == kMenuViewClipboard) {
        Box("", text);
        return;
    }
    const size_t sent = m_input.Paste(text);
    KVN_LOG(LOG_TRACE, "Clipboard pasted: %d keystrokes.", static_cast<int>(sent));
}

bool CHostSessionView::SendMenuKey(uint32_t commandId)
{
    return m_input.SendMenuKey(commandId);
}

// A sink, if set, receives the text in place of a window. Otherwise the box opens without
// blocking, so host output goes on being handled, and deletes itself when closed.
void CHostSessionView::Box(const std::string& title, const std::string& text)
{
    if (m_boxSink) {
        m_boxSink(title, text);
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(text),
                                QMessageBox::Ok, window());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

void CHostSessionView::PrintPageHeader(QPainter& painter, const QRect& page, int& top)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[64];
    // tm counts months from 0 and years from 1900, hence the added 1 and the remainder by 100,
    // which turns 125 into 25.
    std::snprintf(stamp, sizeof stamp, "%2.2d/%2.2d/%2.2d %2.2d:%2.2d:%2.2d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year % 100, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const QString header = QStringLiteral("KORVANE   ") + QString::fromLatin1(stamp) + QStringLiteral("    ") +
                           QString::fromStdString(m_strTitle);
    QFont font = SessionFont(m_doc.Settings().sessionFont);
    font.setPointSize(10);
    font.setUnderline(true);
    const QFont saved = painter.font();
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int y = page.height() / 50;
    painter.drawText(QPoint(0, y + QFontMetrics(font, painter.device()).ascent()), header);
    painter.setFont(saved);
    // The caller moves its origin down by this amount. On a page 3000 high the header starts at 60
    // and takes 180 in all.
    top += 3 * (page.height() / 50);
}

// Prints the screen on one page under a header line. It returns false when the grid is empty or
// the printer cannot be started; an empty session buffer still prints the header and returns true.
bool CHostSessionView::Print(QPrinter& printer)
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnPrint");
    const uint32_t rows = m_doc.GetRows();
    const uint32_t cols = m_nCols ? m_nCols : m_doc.GetCols();
    // Emptied first, so the list holds the candidates of this print alone.
    m_printTried.clear();
    if (rows < 1 || cols < 1) {
        KVN_LOG(LOG_ERROR, "Invalid data. nRows: %d nCols: %d", rows, cols);
        return false;
    }
    QPainter painter;
    if (!painter.begin(&printer)) {
        KVN_LOG(LOG_ERROR, "The printer could not be started.");
        return false;
    }
    const QRect page = painter.viewport();
    const int vMargin = page.height() / 30;
    const int hMargin = page.width() / 40;
    // A page of 2400 x 3000 has margins of 60 and 100, which leaves 2280 for the text; below the
    // header, 3000 - 180 - 200 = 2620 remain in height.
    const int pageWidth = page.width() - 2 * hMargin;
    painter.translate(hMargin, vMargin);
    int top = 0;
    PrintPageHeader(painter, page, top);
    painter.translate(0, top);
    const int pageHeight = page.height() - top - 2 * vMargin;

    const QFont base = SessionFont(m_doc.Settings().sessionFont);
    // Fits a font as if the page had candidate columns. With 2280 x 2620 and 25 rows, 88 columns
    // give a width of 25 and a height of 37; 93 give 24 and 36.
    auto fontFor = [&](uint32_t candidate) {
        QFont font = base;
        const QSize cell = FitCell(pageWidth, pageHeight, rows, candidate);
        font.setPixelSize(std::max(1, cell.height()));
        return font;
    };
    // Measures the real column count in the candidate's font, since the true glyph advance may be
    // wider than the cell FitCell worked out.
    auto extentOf = [&](uint32_t candidate) {
        return QFontMetrics(fontFor(candidate), painter.device())
            .horizontalAdvance(MeasureString().left(static_cast<qsizetype>(cols)));
    };
    const uint32_t chosen = ChoosePrintColumns(cols, pageWidth, extentOf, &m_printTried);
    m_nLastPrintCols = chosen;
    const QFont font = fontFor(chosen);
    painter.setFont(font);
    const QFontMetrics metrics(font, painter.device());
    const int charWidth = metrics.horizontalAdvance(QChar('M'));
    const int dyLine = static_cast<int>(1.5 * metrics.height());
    KVN_LOG(LOG_TRACE, "Printer font height: %d width: %d columns: %d", metrics.height(), charWidth, chosen);
    KVN_LOG(LOG_TRACE, "Nominal line spacing. dyLine: %d", dyLine);
    if (m_doc.IsEmpty() || !m_doc.HasBuffer()) {
        KVN_LOG(LOG_TRACE, "Session buffer empty.");
    } else {
        const uint32_t savedCols = m_nCols;
        // DrawRows and DrawRow take the grid from these members. The column count is put back
        // afterwards, so a zero still tells RenderScreen to fetch the size.
        m_nCols = cols;
        m_nRows = rows;
        DrawRows(painter, dyLine, charWidth, true);
        m_nCols = savedCols;
    }
    painter.end();
    return true;
}

// Prefers the shared printer when a source is set and supplies one. Otherwise the view creates its
// own on first use and keeps it, so choices made in the print dialog last for the next print.
QPrinter& CHostSessionView::Printer()
{
    if (m_printerSource) {
        if (QPrinter* shared = m_printerSource())
            return *shared;
    }
    if (!m_pOwnPrinter)
        m_pOwnPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
    return *m_pOwnPrinter;
}

void CHostSessionView::FilePrint()
{
    QPrinter* printer = &Printer();
    auto* dialog = new QPrintDialog(printer, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog does not block, so printing happens in this handler. It keeps the printer's
    // address, and that printer must therefore outlive the dialog.
    connect(dialog, &QDialog::finished, this, [this, printer](int result) {
        if (result == QDialog::Accepted)
            Print(*printer);
    });
    RemoveCursor();
    // Slots run in the order they were connected, so the cursor comes back after printing, and
    // also when the dialog was cancelled.
    connect(dialog, &QDialog::finished, this, [this] { InitializeCursor(); });
    dialog->open();
}

void CHostSessionView::FilePrintPreview()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnFilePrintPreview");
    m_bPrintPreview = true;
    auto* dialog = new QPrintPreviewDialog(&Printer(), this);
    dialog->setObjectName(QStringLiteral("printPreview"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // The preview asks for its pages through this signal, possibly several times, and Print paints
    // into the printer it passes along.
    connect(dialog, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* p) { Print(*p); });
    connect(dialog, &QDialog::finished, this, [this] { EndPrintPreview(); });
    dialog->open();
}

void CHostSessionView::EndPrintPreview()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnEndPrintPreview");
    m_bPrintPreview = false;
}

// The view opens no setup dialog itself; it posts the request to the application.
void CHostSessionView::FilePrintSetup()
{
    KVN_TRACE(TRACE_MASK_CONSOLE, "CHostSessionView::OnFilePrintSetup");
    ::PostAcpMessage(KVCLIDEST_APP, ACP_CLIAPP_PRINTSETUP, 0, 0);
}
