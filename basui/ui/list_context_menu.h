#pragma once
// The context menu of a list of rows, one way for every list: the right
// button acts on the row under the pointer, the Menu key (and Shift+F10) on
// the current row, with the menu opened at that row. A tree view reports a
// mouse's context-menu point in its viewport's coordinates but a key's in
// its own; the hit test here takes each from where it arrives, so no list
// maps a point itself.
#include <QPoint>

#include <functional>

class QTreeView;
class QTreeWidget;

// The top-level row at a point of the list's viewport, or -1.
int ListRowAt(const QTreeWidget* list, const QPoint& viewportPos);

// Makes the top-level row the list's current and only selected row, in
// view; -1 clears the selection.
void SelectListRow(QTreeWidget* list, int row);

// The row the Menu key acts on: the list's current row (the bars, whose
// keyboard row is the operator's), or the current row only while it is
// selected (the configuration pages: a list refilled keeps a current row
// nobody chose, and a click in its empty space selects none; the key then
// acts as a click below the last row).
enum class MenuKeyRow { Current, Selected };

// Calls onMenu(viewportPos, globalPos) for every context-menu request of
// the list: viewportPos is the point of the row the request is for, in the
// viewport's coordinates (outside every row when none: a click on empty
// space, the header or a scroll bar, or the Menu key without its row), and
// globalPos is where the menu opens. Replaces the list's own context-menu
// handling.
void InstallListContextMenu(QTreeView* list, std::function<void(const QPoint& viewportPos, const QPoint& globalPos)> onMenu,
                            MenuKeyRow keyRow = MenuKeyRow::Current);
