/*
 * Shows a help file in its own window: a page list beside a browser, a visit history, and a place
 * next to the window that asked for it. List choices, followed links and Contents lead to Go,
 * which records the visit, while Back and Forward only move m_nPosition through m_history. Both
 * routes end in Show, which renders the page and selects its row. The position must be set before
 * Show runs, or the row change it causes would count as a new visit.
 */
#include "basui/ui/kvn_help_window.h"

#include "basui/help_file.h"

#include <algorithm>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QListWidget>
#include <QSplitter>
#include <QStyle>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

// Keeps a reference to file, not a copy, so the caller's object must outlive the window.
CKvnHelpWindow::CKvnHelpWindow(const CKvnHelpFile& file, const QString& error, QWidget* parent)
    : QWidget(parent, Qt::Window), m_file(file)
{
    setObjectName("KvnHelpWindow");
    setWindowTitle(file.Title().empty() ? QString("Help") : QString::fromStdString(file.Title()));
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    const auto button = [this, buttons](const QString& text, QStyle::StandardPixmap icon) {
        auto* b = new QToolButton(this);
        b->setText(text);
        b->setIcon(style()->standardIcon(icon));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        buttons->addWidget(b);
        return b;
    };
    m_pContents = button("&Contents", QStyle::SP_DirHomeIcon);
    m_pBack = button("&Back", QStyle::SP_ArrowBack);
    m_pForward = button("&Forward", QStyle::SP_ArrowForward);
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* split = new QSplitter(this);
    m_pPages = new QListWidget(split);
    // Each row gets one entry in m_rowPages at the same index, which PageOfRow and Show rely on. A
    // level 2 title is indented by eight spaces.
    for (const CKvnHelpFile::ListEntry& entry : file.PageListOrder()) {
        const std::string& title = file.Pages()[static_cast<size_t>(entry.page)].title;
        m_pPages->addItem(QString(entry.level * 4, ' ') + QString::fromStdString(title));
        m_rowPages.push_back(entry.page);
    }
    m_pBrowser = new QTextBrowser(split);
    // The browser then only reports clicks through anchorClicked, so each followed link passes
    // through OnLink and enters the history.
    m_pBrowser->setOpenLinks(false);
    split->addWidget(m_pPages);
    split->addWidget(m_pBrowser);
    split->setStretchFactor(1, 3);
    layout->addWidget(split);
    resize(760, 540);

    connect(m_pContents, &QToolButton::clicked, this, [this] { ShowContents(); });
    connect(m_pBack, &QToolButton::clicked, this, [this] { Back(); });
    connect(m_pForward, &QToolButton::clicked, this, [this] { Forward(); });
    connect(m_pBrowser, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { OnLink(url); });
    // Choosing a page in the list opens it (the window's own choice of the
    // row, when it shows a page, is that page already).
    connect(m_pPages, &QListWidget::currentRowChanged, this, [this](int row) {
        // Without the comparison, the row change made by Back would reach Go, which cuts off the
        // pages ahead and leaves Forward nothing to show.
        const int page = PageOfRow(row);
        if (page >= 0 && page != CurrentPage())
            Go(page, m_file.Pages()[static_cast<size_t>(page)].anchor);
    });

    if (file.IsEmpty())
        m_pBrowser->setPlainText(error);
    UpdateButtons();
}

void CKvnHelpWindow::keyPressEvent(QKeyEvent* event)
{
    // Esc, which neither the list nor the page takes, closes the window.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

int CKvnHelpWindow::PageOfRow(int row) const
{
    return row >= 0 && static_cast<size_t>(row) < m_rowPages.size() ? m_rowPages[static_cast<size_t>(row)] : -1;
}

QRect CKvnHelpWindow::PlaceBeside(const QRect& asker, const QSize& size, const QRect& screen)
{
    // right() is the last column inside the frame, hence the + 1. An asker covering columns 100 to
    // 499 puts a 760 wide window at 500 to 1259; on a screen ending at 1023 that fails, the left
    // side would start at -660, so it ends at 1023 and starts at 264.
    QRect place(QPoint(asker.right() + 1, asker.top()), size);
    if (place.right() > screen.right())
        place.moveRight(asker.left() - 1);
    if (place.left() < screen.left())
        place.moveRight(screen.right());
    if (place.bottom() > screen.bottom())
        place.moveBottom(screen.bottom());
    if (place.top() < screen.top())
        place.moveTop(screen.top());
    // A window wider than the screen overflows to the right, keeping its left edge visible.
    if (place.left() < screen.left())
        place.moveLeft(screen.left());
    return place;
}

void CKvnHelpWindow::PlaceBeside(const QWidget* asker)
{
    if (!asker)
        return;
    const QScreen* screen = asker->screen() ? asker->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The rectangles are copied, so the second placing does not need the asker to exist any more.
    m_askerFrame = asker->frameGeometry();
    m_screenArea = screen->availableGeometry();
    Place();
    // A window manager places a window as it maps it: the place is taken
    // again once the window is on the screen, with its frame's own size.
    m_bPlacePending = true;
}

void CKvnHelpWindow::Place()
{
    // move() places the frame's top-left corner.
    move(PlaceBeside(m_askerFrame, frameGeometry().size(), m_screenArea).topLeft());
}

void CKvnHelpWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Expose events go to the native window, not to this widget, so a filter on its handle is
    // needed to see them.
    if (m_bPlacePending && windowHandle())
        windowHandle()->installEventFilter(this);
}

bool CKvnHelpWindow::eventFilter(QObject* watched, QEvent* event)
{
    // An expose event also comes when the window gets hidden; isExposed() tells the two apart.
    if (m_bPlacePending && watched == windowHandle() && event->type() == QEvent::Expose &&
        windowHandle()->isExposed()) {
        m_bPlacePending = false;
        windowHandle()->removeEventFilter(this);
        // Runs once the current event is done; with this as context, the call is dropped if the
        // window is deleted first.
        QTimer::singleShot(0, this, [this] { Place(); });
    }
    return QWidget::eventFilter(watched, event);
}

bool CKvnHelpWindow::ShowAnchor(const std::string& anchor)
{
    const int page = m_file.PageOfAnchor(anchor);
    if (page < 0)
        return false;
    Go(page, anchor);
    return true;
}

void CKvnHelpWindow::ShowContents()
{
    if (!m_file.IsEmpty())
        Go(0, m_file.Pages().front().anchor);
}

void CKvnHelpWindow::Back()
{
    if (!CanGoBack())
        return;
    --m_nPosition;
    Show(m_history[static_cast<size_t>(m_nPosition)].first, m_history[static_cast<size_t>(m_nPosition)].second);
}

void CKvnHelpWindow::Forward()
{
    if (!CanGoForward())
        return;
    ++m_nPosition;
    Show(m_history[static_cast<size_t>(m_nPosition)].first, m_history[static_cast<size_t>(m_nPosition)].second);
}

int CKvnHelpWindow::CurrentPage() const
{
    return m_nPosition < 0 ? -1 : m_history[static_cast<size_t>(m_nPosition)].first;
}

std::string CKvnHelpWindow::CurrentAnchor() const
{
    return m_nPosition < 0 ? std::string() : m_history[static_cast<size_t>(m_nPosition)].second;
}

// With four visits and m_nPosition 1, two entries remain before the new one is added; at -1 none
// remain.
void CKvnHelpWindow::Go(int page, const std::string& anchor)
{
    // A new visit drops the pages ahead of the current one.
    m_history.resize(static_cast<size_t>(m_nPosition + 1));
    // Opening the same page and anchor again adds no entry, so Back never seems to do nothing.
    if (m_history.empty() || m_history.back() != std::make_pair(page, anchor))
        m_history.emplace_back(page, anchor);
    m_nPosition = static_cast<int>(m_history.size()) - 1;
    Show(page, anchor);
}

void CKvnHelpWindow::Show(int page, const std::string& anchor)
{
    m_pBrowser->setHtml(QString::fromStdString(m_file.PageHtml(page)));
    // A page without a row clears the selection; the handler then gets row -1, which PageOfRow
    // turns into no page.
    const auto row = std::find(m_rowPages.begin(), m_rowPages.end(), page);
    m_pPages->setCurrentRow(row == m_rowPages.end() ? -1 : static_cast<int>(row - m_rowPages.begin()));
    // The page's own anchor stands for its top, where setHtml has already put the view.
    if (!anchor.empty() && anchor != m_file.Pages()[static_cast<size_t>(page)].anchor)
        m_pBrowser->scrollToAnchor(QString::fromStdString(anchor));
    UpdateButtons();
}

// "#tab" has an empty path and "page.htm#tab" has no scheme, so both look up "tab". An anchor that
// no page holds leaves the view as it is.
void CKvnHelpWindow::OnLink(const QUrl& url)
{
    // Only links into the file itself are followed.
    if (url.hasFragment() && (url.path().isEmpty() || url.scheme().isEmpty()))
        ShowAnchor(url.fragment().toStdString());
}

void CKvnHelpWindow::UpdateButtons()
{
    m_pBack->setEnabled(CanGoBack());
    m_pForward->setEnabled(CanGoForward());
    m_pContents->setEnabled(!m_file.IsEmpty());
}
