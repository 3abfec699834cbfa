// The context menu of a list of rows, from the mouse and from the keyboard.
#include "basui/ui/list_context_menu.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QMouseEvent>
#include <QTreeWidget>

#include <algorithm>
#include <utility>

namespace {

// A point of no row.
const QPoint kNoRow(-1, -1);

class CListMenuFilter : public QObject {
public:
    CListMenuFilter(QTreeView* list, std::function<void(const QPoint&, const QPoint&)> onMenu, MenuKeyRow keyRow)
        : QObject(list), m_pList(list), m_onMenu(std::move(onMenu)), m_keyRow(keyRow)
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only these two: the list also sends events while it is destroyed.
        if (event->type() != QEvent::ContextMenu && event->type() != QEvent::MouseButtonPress)
            return false;
        QWidget* viewport = m_pList->viewport();
        if (event->type() == QEvent::MouseButtonPress) {
            // A click in the list's empty space chooses no row: the Menu key
            // then has none either, and no row is left current, so that
            // the next key (End on the row that was current) chooses one.
            const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
            if (watched == viewport && m_keyRow == MenuKeyRow::Selected && !m_pList->indexAt(at).isValid())
                m_pList->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::Clear);
            return false;
        }
        if (watched != m_pList && watched != viewport)
            return false;
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        if (menuEvent->reason() == QContextMenuEvent::Keyboard) {
            // The key's row, the menu at its left edge below the text;
            // without one, below the last row.
            const QModelIndex current = m_pList->currentIndex();
            const bool hasRow = current.isValid() && (m_keyRow == MenuKeyRow::Current ||
                                                      m_pList->selectionModel()->isSelected(current));
            QPoint at = BelowLastRow();
            QPoint row = kNoRow;
            if (hasRow) {
                m_pList->scrollTo(current);
                const QRect rect = m_pList->visualRect(current);
                row = QPoint(rect.left() + 1, rect.center().y());
                at = QPoint(rect.left() + rect.height() / 2, rect.bottom());
            }
            m_onMenu(row, viewport->mapToGlobal(at));
        } else {
            // The viewport's own point, or one that reached the list from
            // its header or a scroll bar (no row there).
            const QPoint inViewport =
                watched == viewport ? menuEvent->pos() : viewport->mapFrom(m_pList, menuEvent->pos());
            m_onMenu(viewport->rect().contains(inViewport) ? inViewport : kNoRow, menuEvent->globalPos());
        }
        event->accept();
        return true;
    }

private:
    // The point of the viewport just below the last row shown (the top of
    // an empty list, the bottom of a full one).
    QPoint BelowLastRow() const
    {
        const QAbstractItemModel* model = m_pList->model();
        const int rows = model ? model->rowCount(m_pList->rootIndex()) : 0;
        if (rows == 0)
            return {0, 0};
        const QRect last = m_pList->visualRect(model->index(rows - 1, 0, m_pList->rootIndex()));
        const int bottom = m_pList->viewport()->height() - 1;
        if (!last.isValid() || last.bottom() >= bottom)
            return {0, std::max(0, bottom)};
        return {last.left() + last.height() / 2, std::max(0, last.bottom() + 1)};
    }

    QTreeView* m_pList;
    std::function<void(const QPoint&, const QPoint&)> m_onMenu;
    MenuKeyRow m_keyRow;
};

} // namespace

int ListRowAt(const QTreeWidget* list, const QPoint& viewportPos)
{
    QTreeWidgetItem* item = list->itemAt(viewportPos);
    return item ? list->indexOfTopLevelItem(item) : -1;
}

void SelectListRow(QTreeWidget* list, int row)
{
    QTreeWidgetItem* item = row >= 0 && row < list->topLevelItemCount() ? list->topLevelItem(row) : nullptr;
    if (!item) {
        list->clearSelection();
        return;
    }
    list->setCurrentItem(item, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    list->scrollToItem(item);
}

void InstallListContextMenu(QTreeView* list, std::function<void(const QPoint& viewportPos, const QPoint& globalPos)> onMenu,
                            MenuKeyRow keyRow)
{
    list->setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* filter = new CListMenuFilter(list, std::move(onMenu), keyRow);
    list->installEventFilter(filter);
    list->viewport()->installEventFilter(filter);
}
