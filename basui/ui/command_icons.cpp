/*
 * Draws the toolbar pictures with QPainter instead of loading image files. Each picture is
 * described once, in units of a 16 x 16 grid, and the painter's scale turns those units into
 * pixels. DrawnCommandIcon runs the same drawing for both sizes and puts the results into one
 * icon. Within a picture the order of the calls matters, since later shapes cover earlier ones.
 */
#include "basui/ui/command_icons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

const QColor kInk(40, 40, 40);
const QColor kPaper(250, 250, 245);
const QColor kBlue(40, 90, 190);
const QColor kLightBlue(150, 190, 235);
const QColor kGreen(30, 140, 60);

// The sheet shared by several pictures, with its top right corner folded. It leaves its own pen
// and brush set, so callers choose their pen again before drawing on it.
void Page(QPainter& p)
{
    QPainterPath page;
    page.moveTo(3, 1);
    page.lineTo(10, 1);
    page.lineTo(13, 4);
    page.lineTo(13, 15);
    page.lineTo(3, 15);
    page.closeSubpath();
    p.setPen(QPen(kInk, 1));
    p.setBrush(kPaper);
    p.drawPath(page);
    p.drawLine(QPointF(10, 1), QPointF(10, 4));
    p.drawLine(QPointF(10, 4), QPointF(13, 4));
}

void QuestionMark(QPainter& p, const QRectF& box, const QColor& colour)
{
    QFont font;
    font.setBold(true);
    // The font's pixels are grid units here: a box 12 high gives a mark of size 12 at 16 pixels
    // and 24 at 32.
    font.setPixelSize(static_cast<int>(box.height()));
    p.setFont(font);
    p.setPen(colour);
    p.drawText(box, Qt::AlignCenter, QStringLiteral("?"));
}

// One picture on a 16 x 16 grid.
void Draw(QPainter& p, CommandIcon kind)
{
    p.setRenderHint(QPainter::Antialiasing, true);
    // There is no default: an enumerator without a case would give a wholly transparent picture.
    switch (kind) {
    case CommandIcon::Sessions:
        p.setPen(QPen(kInk, 1));
        // The tree's lines go first, so that the boxes drawn next cover their ends.
        p.drawLine(QPointF(4, 6), QPointF(4, 13));
        p.drawLine(QPointF(4, 9), QPointF(8, 9));
        p.drawLine(QPointF(4, 13), QPointF(8, 13));
        p.setBrush(kBlue);
        p.drawRect(QRectF(1, 1, 7, 5));
        p.setBrush(kGreen);
        p.drawRect(QRectF(8, 7.5, 7, 3));
        p.drawRect(QRectF(8, 11.5, 7, 3));
        break;
    case CommandIcon::Scripts:
        Page(p);
        p.setPen(QPen(kGreen, 1.5));
        p.drawLine(QPointF(5, 6), QPointF(9, 6));
        p.drawLine(QPointF(7, 9), QPointF(11, 9));
        p.drawLine(QPointF(7, 12), QPointF(10, 12));
        p.setPen(QPen(kBlue, 1.5));
        p.drawLine(QPointF(5, 8), QPointF(5, 13));
        break;
    case CommandIcon::Users:
        p.setPen(QPen(kInk, 1));
        p.setBrush(kLightBlue);
        // The person behind comes first and is partly covered by the one in front.
        p.drawEllipse(QPointF(11, 4.5), 2.5, 2.5);
        // Angles are in sixteenths of a degree, so 180 * 16 is a half turn and only the upper half
        // of the ellipse shows: the shoulders run from y 8 to 14, not to 20.
        p.drawChord(QRectF(7, 8, 8, 12), 0, 180 * 16);
        p.setBrush(kBlue);
        p.drawEllipse(QPointF(5.5, 5), 2.7, 2.7);
        p.drawChord(QRectF(1, 9, 9, 12), 0, 180 * 16);
        break;
    case CommandIcon::Log:
        Page(p);
        p.setPen(QPen(kInk, 1));
        // Lines at y 6, 8, 10 and 12; the first stops at x 9, the others at 11.
        for (int y = 6; y <= 13; y += 2)
            p.drawLine(QPointF(5, y), QPointF(y == 6 ? 9 : 11, y));
        break;
    case CommandIcon::Reset:
        p.setPen(QPen(kInk, 1));
        p.setBrush(kLightBlue);
        p.drawRect(QRectF(1, 1, 6, 5));
        p.drawRect(QRectF(8, 1, 7, 5));
        p.drawRect(QRectF(1, 7, 14, 4));
        p.setPen(QPen(QColor(210, 110, 20), 2));
        p.setBrush(Qt::NoBrush);
        // The upper half of the ellipse, from (13, 13) over the top to (4, 13). The triangle below
        // has its base centred on that left end and points down, which makes the arrow.
        p.drawArc(QRectF(4, 9, 9, 8), 0, 180 * 16);
        p.setBrush(QColor(210, 110, 20));
        p.setPen(Qt::NoPen);
        p.drawPolygon(QPolygonF({QPointF(1.5, 13), QPointF(6.5, 13), QPointF(4, 16)}));
        break;
    case CommandIcon::HelpTopics:
        p.setPen(QPen(kInk, 1));
        p.setBrush(kBlue);
        p.drawRoundedRect(QRectF(2, 1, 12, 14), 1.5, 1.5);
        // A light strip near the bottom edge stands for the book's pages.
        p.setBrush(kPaper);
        p.drawRect(QRectF(3, 12.5, 11, 2));
        QuestionMark(p, QRectF(2, 0.5, 12, 12), Qt::white);
        break;
    case CommandIcon::WhatsThis:
        p.setPen(QPen(kInk, 1));
        p.setBrush(Qt::white);
        p.drawPolygon(QPolygonF({QPointF(1, 1), QPointF(1, 12), QPointF(4, 9.5), QPointF(6, 14), QPointF(8, 13),
                                 QPointF(6, 8.5), QPointF(9.5, 8.5)}));
        QuestionMark(p, QRectF(8, 1, 8, 10), kBlue);
        break;
    case CommandIcon::Save:
        p.setPen(QPen(kInk, 1));
        p.setBrush(kBlue);
        p.drawRect(QRectF(1.5, 1.5, 13, 13));
        p.setBrush(kPaper);
        p.drawRect(QRectF(4, 2, 8, 5));
        p.setBrush(QColor(200, 200, 200));
        p.drawRect(QRectF(4.5, 10, 7, 4.5));
        break;
    case CommandIcon::Print:
        p.setPen(QPen(kInk, 1));
        p.setBrush(kPaper);
        p.drawRect(QRectF(4, 1, 8, 6));
        p.setBrush(QColor(150, 150, 150));
        p.drawRoundedRect(QRectF(1, 6, 14, 6), 1, 1);
        p.setBrush(kPaper);
        p.drawRect(QRectF(4, 10, 8, 5));
        p.setBrush(kGreen);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(12.5, 8), 1, 1);
        break;
    // The braces give the font a scope of its own; without them a case label added below would
    // jump past its initialisation, which C++ forbids.
    case CommandIcon::BufferDump: {
        Page(p);
        QFont font;
        font.setPixelSize(5);
        font.setBold(true);
        p.setFont(font);
        p.setPen(kBlue);
        p.drawText(QRectF(3, 4, 10, 5), Qt::AlignCenter, QStringLiteral("0F"));
        p.drawText(QRectF(3, 9, 10, 5), Qt::AlignCenter, QStringLiteral("A2"));
        break;
    }
    }
}

QPixmap Picture(CommandIcon kind, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, so it is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    // At size 32 the factor is 2, so a pen of width 1 becomes 2 pixels wide. The shapes are drawn
    // anew at that size, not enlarged from the small picture, which keeps their edges sharp.
    p.scale(size / 16.0, size / 16.0);
    Draw(p, kind);
    return pixmap;
}

} // namespace

QIcon DrawnCommandIcon(CommandIcon kind)
{
    QIcon icon;
    icon.addPixmap(Picture(kind, 16));
    icon.addPixmap(Picture(kind, 32));
    return icon;
}
