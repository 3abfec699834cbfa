// The configuration sheet base and its questions.
#include "client/editor/kvn_property_sheet.h"

#include "basui/ui/kvn_help.h"
#include "client/editor/config_texts.h"
#include "log/trace.h"

#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

int32_t s_nConfigChanged = 0;

CConfigChangedFlags& ServerConfigChangedFlags()
{
    static CConfigChangedFlags flags;
    return flags;
}

void ShowConfigCheckMessage(QWidget* dialog, const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, dialog ? dialog->windowTitle() : QString(), QString::fromStdString(text),
                    QMessageBox::Ok, dialog);
    box.exec();
}

CKvnPropertySheet::CKvnPropertySheet(uint32_t captionId, QWidget* parent, int startPage)
    : QDialog(parent), m_nStartPage(startPage)
{
    setWindowTitle(QString::fromStdString(LoadConfigString(captionId)));
    // The title bar's "?" starts context help; the sheet's own topic is the
    // page of its configuration in the client's help.
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    CKvnHelp::SetTopic(this, captionId == IDS_CLIENT_CAPTION ? "client-sheet" : "server-sheet");
    setModal(true);
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    m_pTabs = new QTabWidget(this);
    // Every page's tab shows: the sheet is at least as wide as its tabs.
    m_pTabs->setUsesScrollButtons(false);
    m_pTabs->setElideMode(Qt::ElideNone);
    m_pButtons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_pButtons->button(QDialogButtonBox::Ok)->setObjectName(QString::number(IDOK));
    m_pButtons->button(QDialogButtonBox::Cancel)->setObjectName(QString::number(IDCANCEL));
    connect(m_pButtons, &QDialogButtonBox::accepted, this, [this] { OnCommand(IDOK); });
    connect(m_pButtons, &QDialogButtonBox::rejected, this, [this] { OnCommand(IDCANCEL); });
    // Every page was filled at the start and the sheet sized to the largest:
    // switching pages keeps the sheet's size.
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (CKvnSheetPage* page = GetPage(index); page && isVisible())
            page->EnsureInit();
    });
    layout->addWidget(m_pTabs);
    layout->addWidget(m_pButtons);
}

void CKvnPropertySheet::AddPage(CKvnSheetPage* page, const QString& title)
{
    m_pTabs->addTab(page, title);
}

int CKvnPropertySheet::GetPageCount() const
{
    return m_pTabs->count();
}

CKvnSheetPage* CKvnPropertySheet::GetPage(int index) const
{
    return dynamic_cast<CKvnSheetPage*>(m_pTabs->widget(index));
}

CKvnSheetPage* CKvnPropertySheet::GetActivePage() const
{
    return GetPage(m_pTabs->currentIndex());
}

void CKvnPropertySheet::SetActivePage(int index)
{
    m_pTabs->setCurrentIndex(index);
}

void CKvnPropertySheet::showEvent(QShowEvent* event)
{
    if (m_nStartPage >= 0 && m_nStartPage < m_pTabs->count()) {
        m_pTabs->setCurrentIndex(m_nStartPage);
        m_nStartPage = -1;
    }
    // Every page's controls are filled before the first showing so that the
    // sheet opens at the size of its largest page, once; only the pages the
    // operator is shown are checked and applied.
    for (int i = 0; i < m_pTabs->count(); ++i)
        if (CKvnSheetPage* page = GetPage(i))
            page->Fill();
    if (CKvnSheetPage* page = GetActivePage())
        page->EnsureInit();
    QDialog::showEvent(event);
    GrowToContents();
}

void CKvnPropertySheet::GrowToContents()
{
    // The sheet grows to what its pages need, never shrinks.
    layout()->activate();
    const QSize wanted = size().expandedTo(minimumSizeHint());
    if (wanted != size())
        resize(wanted);
}

bool CKvnSheetPage::AskYesNo(const std::string& text, QMessageBox::Icon icon)
{
    QMessageBox box(icon, window()->windowTitle(), QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

bool CKvnPropertySheet::AskYesNo(const std::string& text, bool exclamation)
{
    QMessageBox box(exclamation ? QMessageBox::Warning : QMessageBox::Information, windowTitle(),
                    QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No, this);
    // Escape and then Enter must not throw every change away.
    box.setDefaultButton(exclamation ? QMessageBox::No : QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

bool CKvnPropertySheet::OnCommand(int command)
{
    if (m_bClosing) {
        m_bClosing = false;
        if (command == IDOK)
            return !ApplyPages();
        if (command == IDCANCEL)
            done(QDialog::Rejected);
        return false;
    }
    if (command == IDOK) {
        if (!AskYesNo(LoadConfigString(m_nConfirmId), false))
            return true;
        return !ApplyPages();
    }
    if (command == IDCANCEL) {
        if (!m_bNoCancelConfirm && s_nConfigChanged != 0 && !AskYesNo(LoadConfigString(IDS_CANCEL_CONFIRM), true))
            return true;
        done(QDialog::Rejected);
        return false;
    }
    return false;
}

bool CKvnPropertySheet::ApplyPages()
{
    // The page on view is checked first, as it is the one the operator sees.
    const int active = m_pTabs->currentIndex();
    std::vector<int> order;
    if (active >= 0)
        order.push_back(active);
    for (int i = 0; i < m_pTabs->count(); ++i)
        if (i != active)
            order.push_back(i);
    for (int index : order) {
        CKvnSheetPage* page = GetPage(index);
        if (page && page->IsInitDone() && !page->OnKillActive()) {
            m_pTabs->setCurrentIndex(index);
            return false;
        }
    }
    for (int i = 0; i < m_pTabs->count(); ++i)
        if (CKvnSheetPage* page = GetPage(i); page && page->IsInitDone())
            page->OnOK();
    done(QDialog::Accepted);
    return true;
}

void CKvnPropertySheet::OnClose()
{
    if (s_nConfigChanged != 0 && !m_bNoCancelConfirm) {
        if (!AskYesNo(LoadConfigString(IDS_CANCEL_CONFIRM), true))
            return;
        m_bClosing = true;
    }
    OnCommand(IDCANCEL);
}

void CKvnPropertySheet::CancelByOwner()
{
    m_bNoCancelConfirm = true;
    QMetaObject::invokeMethod(
        this, [this] { OnCommand(IDCANCEL); }, Qt::QueuedConnection);
}

void CKvnPropertySheet::closeEvent(QCloseEvent* event)
{
    event->ignore();
    OnClose();
}

void CKvnPropertySheet::accept()
{
    OnCommand(IDOK);
}

void CKvnPropertySheet::reject()
{
    // Escape and the window's close both come here.
    OnClose();
}
