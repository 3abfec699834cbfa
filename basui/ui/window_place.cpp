/*
 * Works out where a dialog opens. OwnerFrame and ScreenArea turn the owning widget into two
 * rectangles, and CentredOver does plain arithmetic on them; a hidden or minimized owner gives an
 * empty frame, which CentredOver answers by centring on the screen.
 */
#include "basui/ui/window_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

QRect CentredOver(const QRect& owner, const QSize& size, const QRect& screen)
{
    const QRect around = owner.isEmpty() ? screen : owner;
    QRect place(QPoint(around.left() + (around.width() - size.width()) / 2,
                       around.top() + (around.height() - size.height()) / 2),
                size);
    if (place.right() > screen.right())
        place.moveRight(screen.right());
    if (place.bottom() > screen.bottom())
        place.moveBottom(screen.bottom());
    // Left and top come last so that an oversized box keeps its top left corner in view: 1200 wide
    // on a screen 1000 wide, it goes from -100 to -200 and then to 0.
    if (place.left() < screen.left())
        place.moveLeft(screen.left());
    if (place.top() < screen.top())
        place.moveTop(screen.top());
    return place;
}

QRect OwnerFrame(const QWidget* owner)
{
    const QWidget* window = owner ? owner->window() : nullptr;
    return window && window->isVisible() && !window->isMinimized() ? window->frameGeometry() : QRect();
}

QRect ScreenArea(const QWidget* owner)
{
    const QWidget* window = owner ? owner->window() : nullptr;
    const QScreen* screen = window && window->isVisible() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}
