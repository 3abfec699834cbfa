#pragma once
// Where a program's boxes and dialogs open: over the window they belong to,
// so that the boxes of two programs, or of two windows, never stack on one
// spot of the screen.
#include <QRect>
#include <QSize>

class QWidget;

// The rectangle of the size centred over the owner's rectangle and moved
// onto the screen's area; centred on the screen when the owner is empty.
QRect CentredOver(const QRect& owner, const QSize& size, const QRect& screen);

// The frame of the window a widget belongs to when that window is shown
// (an empty rectangle otherwise), and the area of the screen it lies on
// (the primary screen's without one).
QRect OwnerFrame(const QWidget* owner);
QRect ScreenArea(const QWidget* owner);
