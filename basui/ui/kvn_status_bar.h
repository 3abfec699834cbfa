#pragma once
// CKvnStatusBar: a one-pane status bar without a size grip whose text
// changes are written to the log.
#include <QStatusBar>

#include <string>

class QAction;
class QMainWindow;

// A command's prompt: the text the status bar shows while the command is
// under the pointer, then "\n" and its tool tip (none without a "\n").
void SetCommandPrompt(QAction* action, const char* prompt);

// Every menu of the window (its menu bar's and their submenus, the menus
// made later as well) takes its item's prompt off the window's status bar
// when the pointer leaves it or it closes: the status bar shows again what
// it showed before (a CKvnStatusBar its pane's text).
void ClearPromptsOfMenus(QMainWindow* window);

class CKvnStatusBar : public QStatusBar {
public:
    explicit CKvnStatusBar(QWidget* parent = nullptr);
    // Shows text in pane nIndex (0 is the only pane); false for another pane.
    bool SetPaneText(int nIndex, const std::string& text, bool bUpdate = true);
    std::string GetPaneText() const { return m_strText; }
    // Shows the pane's text again in place of a prompt.
    void RestorePaneText();

private:
    std::string m_strText;
};
