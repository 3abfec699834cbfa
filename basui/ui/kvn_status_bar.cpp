/*
 * Covers a window's status bar with a command's prompt while a menu item is under the pointer, and
 * afterwards puts the bar's own text back. SetCommandPrompt stores the prompt as the action's
 * status tip, which Qt shows as a temporary message. SetPaneText keeps a copy of its text in
 * m_strText, and the event filter on the menus has RestorePaneText show that copy again.
 */
#include "basui/ui/kvn_status_bar.h"

#include "log/log_escape.h"
#include "log/trace.h"

#include <QAction>
#include <QChildEvent>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>

namespace {

// Watches the menus of one window and puts the status bar back.
class MenuPromptEraser : public QObject {
public:
    explicit MenuPromptEraser(QMainWindow* window) : QObject(window), m_window(window) {}

    void Watch(QMenu* menu)
    {
        // The window-wide search and the recursion below both reach nested menus, so one menu can
        // arrive here several times. The property ends the repeat visits before they walk the
        // submenus again.
        if (!menu || menu->property("kvnPromptWatched").toBool())
            return;
        menu->setProperty("kvnPromptWatched", true);
        menu->installEventFilter(this);
        for (QMenu* sub : menu->findChildren<QMenu*>())
            Watch(sub);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Leave:
        case QEvent::Hide:
            Erase();
            break;
        case QEvent::ChildAdded:
            // A submenu made after the watch began.
            if (auto* sub = qobject_cast<QMenu*>(static_cast<QChildEvent*>(event)->child()))
                Watch(sub);
            break;
        default:
            break;
        }
        // The base filter returns false, so the menu still handles the event itself.
        return QObject::eventFilter(watched, event);
    }

private:
    void Erase()
    {
        // Only a CKvnStatusBar remembers a text to go back to; on a plain QStatusBar the prompt is
        // just cleared.
        if (auto* bar = dynamic_cast<CKvnStatusBar*>(m_window->statusBar()))
            bar->RestorePaneText();
        else if (m_window->statusBar())
            m_window->statusBar()->clearMessage();
    }

    QMainWindow* m_window;
};

} // namespace

void ClearPromptsOfMenus(QMainWindow* window)
{
    if (!window)
        return;
    // The window is the eraser's parent and deletes it, so m_window stays valid as long as the
    // filter is in use.
    auto* eraser = new MenuPromptEraser(window);
    for (QMenu* menu : window->findChildren<QMenu*>())
        eraser->Watch(menu);
}

void CKvnStatusBar::RestorePaneText()
{
    if (m_strText.empty())
        clearMessage();
    else
        showMessage(QString::fromLatin1(m_strText.data(), static_cast<qsizetype>(m_strText.size())));
}

CKvnStatusBar::CKvnStatusBar(QWidget* parent)
    : QStatusBar(parent)
{
    setSizeGripEnabled(false);
}

bool CKvnStatusBar::SetPaneText(int nIndex, const std::string& text, bool bUpdate)
{
    KVN_TRACE(TRACE_MASK_BASE, "CKvnStatusBar::SetPaneText");
    KVN_LOG(LOG_STATE, "nIndex: %d  bUpdate: %d  lpszNewText: %s", nIndex, bUpdate ? 1 : 0,
            text.empty() ? "<empty string>" : kvn::EscapeForLog(text).c_str());
    // For an index other than 0 both the stored text and the bar stay as they were.
    const bool ok = nIndex == 0;
    if (ok) {
        m_strText = text;
        showMessage(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
    }
    KVN_LOG(LOG_STATE, "bRet: %d", ok ? 1 : 0);
    return ok;
}

void SetCommandPrompt(QAction* action, const char* prompt)
{
    const QString text = QString::fromLatin1(prompt);
    // "Stop the server\nStop" has its "\n" at 15: the first 15 characters become the status tip
    // and "Stop", from 16 on, the tool tip. Without a "\n" the index is -1 and setToolTip is not
    // called.
    const qsizetype nl = text.indexOf('\n');
    action->setStatusTip(nl < 0 ? text : text.left(nl));
    if (nl >= 0)
        action->setToolTip(text.mid(nl + 1));
}
