/*
 * Turns a window's current title into a lower bound on its width; the title is read at the call,
 * so a later title needs another call.
 */
#include "basui/ui/title_width.h"

#include <QApplication>
#include <QFontMetrics>
#include <QWidget>

#include <algorithm>

int TitleMinimumWidth(const QString& title)
{
    return QFontMetrics(QApplication::font()).horizontalAdvance(title) + kTitleBarButtonsRoom;
}

void FitMinimumWidthToTitle(QWidget* window)
{
    const int wanted = TitleMinimumWidth(window->windowTitle());
    window->setMinimumWidth(std::max(window->minimumWidth(), wanted));
}
