#pragma once
// CKvnStatusBar: a one-pane status bar without a size grip whose text
// changes are written to the log.
#include <QStatusBar>

#include <string>

class QAction;

// A command's prompt: the text the status bar shows while the command is
// under the pointer, then "\n" and its tool tip (none without a "\n").
void SetCommandPrompt(QAction* action, const char* prompt);

class CKvnStatusBar : public QStatusBar {
public:
    explicit CKvnStatusBar(QWidget* parent = nullptr);
    // Shows text in pane nIndex (0 is the only pane); false for another pane.
    bool SetPaneText(int nIndex, const std::string& text, bool bUpdate = true);
    std::string GetPaneText() const { return m_strText; }

private:
    std::string m_strText;
};
