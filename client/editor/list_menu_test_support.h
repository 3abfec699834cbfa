#pragma once
// Opens a list's context menu as an operator does, through the events of the
// list's window (the right button at a row, or the Menu key on the current
// row), and answers the menu once it shows: its entry of the command id is
// chosen with the keyboard, or the menu is closed with Esc when the entry is
// greyed or missing. What the menu looked like is returned.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <string>
#include <utility>
#include <vector>

struct ListMenuSeen {
    bool shown = false;
    bool chosen = false;     // the entry was enabled and chosen
    QRect geometry;          // the menu's, in global coordinates
    QStringList enabled;     // the object names of the enabled entries
    std::vector<std::pair<std::string, bool>> entries; // every entry's text and state
};

class ListMenuDriver {
public:
    // Shows the list's window and makes it the active one.
    explicit ListMenuDriver(QTreeWidget* list) : m_pList(list)
    {
        QWidget* top = list->window();
        top->show();
        top->activateWindow();
        (void)QTest::qWaitForWindowActive(top);
    }

    // The right button on the row (top-level index), or at a point of the
    // viewport below the rows when row is -1.
    ListMenuSeen RightClick(int row, int commandId)
    {
        QWidget* viewport = m_pList->viewport();
        QPoint at(4, viewport->height() - 4);
        if (row >= 0)
            at = m_pList->visualItemRect(m_pList->topLevelItem(row)).center();
        return RightClickAt(at, commandId);
    }

    // The right button at a point of the list's viewport.
    ListMenuSeen RightClickAt(const QPoint& at, int commandId)
    {
        QWidget* viewport = m_pList->viewport();
        QWidget* top = m_pList->window();
        const QPoint inWindow = viewport->mapTo(top, at);
        return Answer(commandId, [top, inWindow] {
            QTest::mousePress(top->windowHandle(), Qt::RightButton, {}, inWindow);
            QTest::mouseRelease(top->windowHandle(), Qt::RightButton, {}, inWindow);
        });
    }

    // The Menu key with the list focused, as Qt delivers the X platform's
    // keyboard context-menu request: to the focus widget, at the point its
    // input method names.
    ListMenuSeen MenuKey(int commandId)
    {
        QWidget* top = m_pList->window();
        top->activateWindow();
        (void)QTest::qWaitForWindowActive(top);
        m_pList->setFocus();
        return Answer(commandId, [] {
            QWidget* focus = QApplication::focusWidget();
            if (!focus)
                return;
            const QPoint at = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            QContextMenuEvent event(QContextMenuEvent::Keyboard, at, focus->mapToGlobal(at));
            QApplication::sendEvent(focus, &event);
        });
    }

private:
    template <class Open>
    ListMenuSeen Answer(int commandId, Open open)
    {
        ListMenuSeen seen;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&seen, &poll, commandId] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible())
                return;
            poll.stop();
            seen.shown = true;
            seen.geometry = menu->geometry();
            QAction* choice = nullptr;
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator())
                    seen.entries.emplace_back(action->text().toStdString(), action->isEnabled());
                if (action->isEnabled() && !action->isSeparator())
                    seen.enabled.push_back(action->objectName());
                if (action->objectName() == QString::number(commandId))
                    choice = action;
            }
            if (choice && choice->isEnabled()) {
                seen.chosen = true;
                menu->setActiveAction(choice);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                QTest::keyClick(menu, Qt::Key_Escape);
            }
        });
        poll.start();
        open();
        // A menu opened by popup() rather than exec() is answered here.
        (void)QTest::qWaitFor([&poll] { return !poll.isActive(); });
        return seen;
    }

    QPointer<QTreeWidget> m_pList;
};
