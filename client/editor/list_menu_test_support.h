#pragma once
// Opens a list's context menu as an operator does, through the events of the
// list's window (the right button at a row, or the Menu key on the current
// row), and answers the menu once it shows: its entry of the command id (or
// of the text, its "&" left out) is chosen with the keyboard, or the menu is
// closed with Esc when the entry is greyed or missing. What the menu looked
// like is returned.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <functional>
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
    ListMenuSeen RightClick(int row, int commandId) { return RightClickAt(RowPoint(row), ById(commandId)); }
    ListMenuSeen RightClick(int row, const QString& entry) { return RightClickAt(RowPoint(row), ByText(entry)); }

    // The right button at a point of the list's viewport.
    ListMenuSeen RightClickAt(const QPoint& at, int commandId) { return RightClickAt(at, ById(commandId)); }

    // The left button at a point of the list's viewport below its rows.
    void ClickBelowRows()
    {
        QWidget* top = Activate();
        const QPoint inWindow = m_pList->viewport()->mapTo(top, RowPoint(-1));
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, inWindow);
    }

    // The Menu key with the list focused, as Qt delivers the X platform's
    // keyboard context-menu request: to the focus widget, at the point its
    // input method names.
    ListMenuSeen MenuKey(int commandId) { return MenuKeyChoosing(ById(commandId)); }
    ListMenuSeen MenuKey(const QString& entry) { return MenuKeyChoosing(ByText(entry)); }

private:
    using Wanted = std::function<bool(const QAction*)>;

    static Wanted ById(int commandId)
    {
        return [commandId](const QAction* action) { return action->objectName() == QString::number(commandId); };
    }
    static Wanted ByText(const QString& entry)
    {
        return [entry](const QAction* action) { return !entry.isEmpty() && QString(action->text()).remove('&') == entry; };
    }

    QPoint RowPoint(int row) const
    {
        QWidget* viewport = m_pList->viewport();
        if (row >= 0)
            return m_pList->visualItemRect(m_pList->topLevelItem(row)).center();
        return {4, viewport->height() - 4};
    }

    // The list's window made the active one, as the operator's click or
    // key finds it (a menu or dialog just closed may have left another one
    // active for a moment).
    QWidget* Activate()
    {
        QWidget* top = m_pList->window();
        (void)QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; });
        top->activateWindow();
        (void)QTest::qWaitForWindowActive(top);
        return top;
    }

    ListMenuSeen RightClickAt(const QPoint& at, Wanted wanted)
    {
        QWidget* viewport = m_pList->viewport();
        QWidget* top = Activate();
        const QPoint inWindow = viewport->mapTo(top, at);
        // The button comes up while the menu shows, as on the X server,
        // where the menu then has the pointer: the list never sees it.
        return Answer(
            std::move(wanted), [top, inWindow] { QTest::mousePress(top->windowHandle(), Qt::RightButton, {}, inWindow); },
            [top, inWindow] { QTest::mouseRelease(top->windowHandle(), Qt::RightButton, {}, inWindow); });
    }

    ListMenuSeen MenuKeyChoosing(Wanted wanted)
    {
        Activate();
        m_pList->setFocus();
        return Answer(std::move(wanted), [] {
            QWidget* focus = QApplication::focusWidget();
            if (!focus)
                return;
            const QPoint at = focus->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
            QContextMenuEvent event(QContextMenuEvent::Keyboard, at, focus->mapToGlobal(at));
            QApplication::sendEvent(focus, &event);
        });
    }

    template <class Open>
    ListMenuSeen Answer(Wanted wanted, Open open, std::function<void()> whileShown = {})
    {
        ListMenuSeen seen;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, [&seen, &poll, &wanted, &whileShown] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || !menu->isVisible())
                return;
            poll.stop();
            if (whileShown)
                whileShown();
            seen.shown = true;
            seen.geometry = menu->geometry();
            QAction* choice = nullptr;
            for (QAction* action : menu->actions()) {
                if (!action->isSeparator())
                    seen.entries.emplace_back(action->text().toStdString(), action->isEnabled());
                if (action->isEnabled() && !action->isSeparator())
                    seen.enabled.push_back(action->objectName());
                if (!action->isSeparator() && wanted(action))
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
