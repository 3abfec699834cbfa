#pragma once
// CKvnHelpWindow: the window in which a program shows its help file, one
// page at a time: the list of pages on the left (the contents, then its
// topics in the order of its links, each with its own pages one level in),
// the page on the right, and Back, Forward and Contents above. Links inside
// the file ("#anchor") open the page that holds the anchor. Esc closes it.
#include <QRect>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

class CKvnHelpFile;
class QKeyEvent;
class QListWidget;
class QTextBrowser;
class QToolButton;
class QSize;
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
    // The page a row of the list shows.
    int PageOfRow(int row) const;

    // Places the window beside the asking window: to its right, else to its
    // left, else over its right edge, always on the asker's screen.
    void PlaceBeside(const QWidget* asker);
    // Where the window goes beside a window's frame on a screen's free area.
    static QRect PlaceBeside(const QRect& asker, const QSize& size, const QRect& screen);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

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
    // The page of each row of the list.
    std::vector<int> m_rowPages;
    // Where PlaceBeside puts the window, taken again once it is exposed.
    void Place();
    QRect m_askerFrame;
    QRect m_screenArea;
    bool m_bPlacePending = false;
};
