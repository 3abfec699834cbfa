#pragma once
// CKvnHelpWindow: the window in which a program shows its help file, one
// page at a time: the list of pages on the left (the first is the
// contents), the page on the right, and Back, Forward and Contents above.
// Links inside the file ("#anchor") open the page that holds the anchor.
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

class CKvnHelpFile;
class QListWidget;
class QTextBrowser;
class QToolButton;
class QUrl;

class CKvnHelpWindow : public QWidget {
public:
    // error: shown in place of the pages when the file could not be read.
    CKvnHelpWindow(const CKvnHelpFile& file, const QString& error, QWidget* parent = nullptr);

    // Shows the page that holds the anchor, scrolled to it; false (nothing
    // changes) when no page holds it.
    bool ShowAnchor(const std::string& anchor);
    // The first page.
    void ShowContents();
    void Back();
    void Forward();
    bool CanGoBack() const { return m_nPosition > 0; }
    bool CanGoForward() const { return m_nPosition + 1 < static_cast<int>(m_history.size()); }

    // The page shown (-1 none) and the anchor it was opened at.
    int CurrentPage() const;
    std::string CurrentAnchor() const;
    QTextBrowser* Browser() const { return m_pBrowser; }
    QListWidget* PageList() const { return m_pPages; }

private:
    void Show(int page, const std::string& anchor);
    void Go(int page, const std::string& anchor);
    void OnLink(const QUrl& url);
    void UpdateButtons();

    const CKvnHelpFile& m_file;
    QListWidget* m_pPages = nullptr;
    QTextBrowser* m_pBrowser = nullptr;
    QToolButton* m_pBack = nullptr;
    QToolButton* m_pForward = nullptr;
    QToolButton* m_pContents = nullptr;
    // Pages visited (page, anchor) and where in that list the window is.
    std::vector<std::pair<int, std::string>> m_history;
    int m_nPosition = -1;
};
