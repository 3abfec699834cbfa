#pragma once
// The width a window needs so the window manager's title bar shows its
// whole title: the title in the application font plus room for the title
// bar's icon and buttons.
#include <QString>

class QWidget;

inline constexpr int kTitleBarButtonsRoom = 130;

int TitleMinimumWidth(const QString& title);

// Raises the window's minimum width to its title's (never lowers it).
void FitMinimumWidthToTitle(QWidget* window);
