/*
 * Maps a keypad type to an icon id and paints the icon for an id. ConsoleIcon has Draw make one
 * pixmap per size; Draw paints the case, fills the screen with ConsoleIconScreenColor and lets
 * DrawMark paint on top. Shapes are given as fractions of the size, so the same code serves both
 * pixmaps.
 */
#include "consol/ui/console_icons.h"

#include <QPainter>
#include <QPixmap>

namespace kvn::consol {

int ConsoleIconId(uint32_t keypadType)
{
    // Types 0, 7 to 12 and above 16 match no test and reach the general icon at the end.
    if ((keypadType >= 1 && keypadType <= 6) || keypadType == 16)
        return IDI_CONSOLE_TERMINAL;
    if (keypadType == 13 || keypadType == 14)
        return IDI_CONSOLE_REXX;
    if (keypadType == 15)
        return IDI_CONSOLE_3270;
    return IDI_CONSOLE;
}

QColor ConsoleIconScreenColor(int iconId)
{
    switch (iconId) {
    case IDI_CONSOLE_TERMINAL: return {0, 96, 0};
    case IDI_CONSOLE_REXX: return {112, 0, 128};
    case IDI_CONSOLE_3270: return {0, 48, 160};
    default: return {80, 80, 80};
    }
}

namespace {

// The mark on the screen: a prompt with its cursor (terminal), a script's
// lines (REXX), field bars (3270), a plain cursor (other).
void DrawMark(QPainter& p, int iconId, const QRectF& screen)
{
    // The unit for the marks: the screen is 24 pixels wide in a 32 pixel icon, so u is 2 there,
    // and 1 in a 16 pixel icon.
    const qreal u = screen.width() / 12.0;
    const QColor ink = iconId == IDI_CONSOLE_TERMINAL ? QColor(128, 255, 128) : QColor(240, 240, 240);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    const qreal x = screen.left() + 1.5 * u;
    const qreal y = screen.top() + 1.5 * u;
    switch (iconId) {
    case IDI_CONSOLE_TERMINAL: {
        // The two strokes of the prompt need a pen; it is switched off again so that the cursor
        // bar gets no outline.
        QPen pen(ink, 1.2 * u);
        p.setPen(pen);
        p.drawLine(QPointF(x, y), QPointF(x + 2.5 * u, y + 2 * u));
        p.drawLine(QPointF(x + 2.5 * u, y + 2 * u), QPointF(x, y + 4 * u));
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(x + 4 * u, y + 3.5 * u, 3 * u, 1.2 * u));
        break;
    }
    case IDI_CONSOLE_REXX:
        for (int line = 0; line < 3; ++line)
            p.drawRect(QRectF(x + (line == 1 ? 1.5 * u : 0), y + line * 2 * u, (line == 1 ? 5 : 7) * u, 1.2 * u));
        break;
    case IDI_CONSOLE_3270:
        for (int row = 0; row < 2; ++row) {
            p.drawRect(QRectF(x, y + row * 2.5 * u, 3 * u, 1.2 * u));
            // The second bar ends 1.5 + 4 + 4.5 = 10 units from the screen's left edge, inside its
            // 12.
            p.drawRect(QRectF(x + 4 * u, y + row * 2.5 * u, 4.5 * u, 1.2 * u));
        }
        break;
    default: p.drawRect(QRectF(x, y + 3.5 * u, 3 * u, 1.2 * u)); break;
    }
}

QPixmap Draw(int iconId, int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's content is undefined, so it is cleared; the areas beside the foot stay
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, size > 16);
    const qreal s = size;
    // The case with its foot.
    p.setPen(Qt::NoPen);
    // The case and screen fractions are multiples of 1/16, so at 16 pixels their edges fall on
    // whole pixels and stay sharp without antialiasing: the case runs from y 1 to 13 and the foot
    // from 13 to 15.
    p.setBrush(QColor(200, 200, 200));
    p.drawRect(QRectF(0, 0.0625 * s, s, 0.75 * s));
    p.drawRect(QRectF(0.3125 * s, 0.8125 * s, 0.375 * s, 0.125 * s));
    p.setBrush(QColor(60, 60, 60));
    p.drawRect(QRectF(0.1875 * s, 0.875 * s, 0.625 * s, 0.0625 * s));
    // The screen.
    const QRectF screen(0.125 * s, 0.1875 * s, 0.75 * s, 0.5 * s);
    // Order matters from here: the screen covers part of the case, and the mark covers part of the
    // screen.
    p.setBrush(ConsoleIconScreenColor(iconId));
    p.drawRect(screen);
    DrawMark(p, iconId, screen);
    return pixmap;
}

} // namespace

QIcon ConsoleIcon(int iconId)
{
    QIcon icon;
    // Both pixmaps go into one QIcon, which picks by the size asked for.
    for (int size : {16, 32})
        icon.addPixmap(Draw(iconId, size));
    return icon;
}

} // namespace kvn::consol
