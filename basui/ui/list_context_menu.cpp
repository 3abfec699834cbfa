// The context menu of a list of rows, from the mouse and from the keyboard.
#include "basui/ui/list_context_menu.h"

#include <QContextMenuEvent>
#include <QEvent>
#include <QTreeWidget>

#include <utility>

namespace {

// A point of no row.
const QPoint kNoRow(-1, -1);

class CListMenuFilter : public QObject {
public:
    CListMenuFilter(QTreeView* list, std::function<void(const QPoint&, const QPoint&)> onMenu)
        : QObject(list), m_pList(list), m_onMenu(std::move(onMenu))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::ContextMenu)
            return false;
        QWidget* viewport = m_pList->viewport();
        if (watched != m_pList && watched != viewport)
            return false;
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        if (menuEvent->reason() == QContextMenuEvent::Keyboard) {
            // The current row, the menu at its left edge below the text;
            // without one, at the top of the list.
            const QModelIndex current = m_pList->currentIndex();
            QPoint at(0, 0);
            QPoint row = kNoRow;
            if (current.isValid()) {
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
    QTreeView* m_pList;
    std::function<void(const QPoint&, const QPoint&)> m_onMenu;
};

} // namespace

int ListRowAt(const QTreeWidget* list, const QPoint& viewportPos)
{
    QTreeWidgetItem* item = list->itemAt(viewportPos);
    return item ? list->indexOfTopLevelItem(item) : -1;
}

void InstallListContextMenu(QTreeView* list, std::function<void(const QPoint& viewportPos, const QPoint& globalPos)> onMenu)
{
    list->setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* filter = new CListMenuFilter(list, std::move(onMenu));
    list->installEventFilter(filter);
    list->viewport()->installEventFilter(filter);
}
