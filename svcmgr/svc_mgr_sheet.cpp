/*
 * Frames the manager's pages in one dialog and decides when they are filled and when their values
 * are stored. A page is filled on its first display, by way of OnPageChanged, and only told that
 * it is active on later ones. Pages report edits through SetModified, which enables Apply; that
 * button's enabled state is the sheet's record of unsaved changes, and OnOK reads it. OK and Apply
 * both store through ApplyChanges. The pages are borrowed and must still be alive when the sheet
 * is destroyed.
 */
#include "svcmgr/svc_mgr_sheet.h"

#include "basui/ui/kvn_help.h"
#include "log/log_levels.h"
#include "log/trace.h"
#include "svcmgr/gen_page.h"
#include "svcmgr/svc_mgr_settings.h"
#include "svcmgr/svc_page.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QTabWidget>
#include <QVBoxLayout>

CKvnSvcMgrPropertySheet::CKvnSvcMgrPropertySheet(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(kvn::svcmgr::kAppName);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowSystemMenuHint);
    auto* layout = new QVBoxLayout(this);
    m_pTabs = new QTabWidget(this);
    layout->addWidget(m_pTabs);
    auto* buttons = new QHBoxLayout;
    m_pAbout = new QPushButton("&About KORVANE Service Manager...", this);
    buttons->addWidget(m_pAbout);
    m_pWhatsThis = new QPushButton("&What's This?", this);
    buttons->addWidget(m_pWhatsThis);
    buttons->addStretch();
    m_pOk = new QPushButton("OK", this);
    m_pCancel = new QPushButton("Cancel", this);
    m_pApply = new QPushButton("&Apply", this);
    m_pApply->setEnabled(false);
    m_pOk->setDefault(true);
    for (QPushButton* button : {m_pOk, m_pCancel, m_pApply})
        buttons->addWidget(button);
    layout->addLayout(buttons);

    connect(m_pOk, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(m_pCancel, &QPushButton::clicked, this, [this] { OnCancel(); });
    connect(m_pApply, &QPushButton::clicked, this, [this] { OnApply(); });
    connect(m_pAbout, &QPushButton::clicked, this, [this] { OnAbout(); });

    // The help buttons lie over the top right corner, beside the page tabs.
    const auto helpButton = [this](int id, QStyle::StandardPixmap icon, const char* tip) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::number(id));
        button->setIcon(style()->standardIcon(icon));
        button->setToolTip(tip);
        button->setFixedSize(20, 20);
        button->setAutoRaise(true);
        return button;
    };
    m_pCntxHelp = helpButton(IDC_CNTXHELP, QStyle::SP_TitleBarContextHelpButton, "What's This?");
    m_pTopcHelp = helpButton(IDC_TOPCHELP, QStyle::SP_DialogHelpButton, "Help Topics");
    // The help object is looked up at the click, not now, so the buttons do nothing while there is
    // none.
    const auto contextHelp = [] {
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->EnterContextHelpMode();
    };
    connect(m_pCntxHelp, &QToolButton::clicked, this, contextHelp);
    connect(m_pWhatsThis, &QPushButton::clicked, this, contextHelp);
    connect(m_pTopcHelp, &QToolButton::clicked, this, [] {
        if (CKvnHelp* help = CKvnHelp::Instance())
            help->ShowContents();
    });
    PlaceHelpButtons();
    // Adding the first page already changes the current tab, but OnPageChanged ignores that while
    // the sheet is hidden; showEvent makes up for it.
    connect(m_pTabs, &QTabWidget::currentChanged, this, [this](int index) { OnPageChanged(index); });
}

CKvnSvcMgrPropertySheet::~CKvnSvcMgrPropertySheet()
{
    // The pages belong to the application, not to the tabs.
    while (m_pTabs->count() > 0) {
        QWidget* page = m_pTabs->widget(0);
        m_pTabs->removeTab(0);
        // Taking a page out of the tabs does not end its place as a child widget; without this the
        // tabs would delete it and its owner would delete it again.
        page->setParent(nullptr);
    }
}

void CKvnSvcMgrPropertySheet::AddPages(CKvnSvcMgrSvcPropertyPage* service, CKvnSvcMgrGenPropertyPage* general)
{
    m_pSvcPage = service;
    m_pGenPage = general;
    for (CKvnSvcMgrPropertyPage* page : std::initializer_list<CKvnSvcMgrPropertyPage*>{service, general}) {
        page->SetSheet(this);
        m_pTabs->addTab(page, page->Title());
    }
}

void CKvnSvcMgrPropertySheet::SetVersionTexts(const std::string& productVersion, const std::string& legalNotice)
{
    m_strProductVersion = productVersion;
    m_strLegalNotice = legalNotice;
}

void CKvnSvcMgrPropertySheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    OnPageChanged(m_pTabs->currentIndex());
}

void CKvnSvcMgrPropertySheet::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    PlaceHelpButtons();
}

void CKvnSvcMgrPropertySheet::PlaceHelpButtons()
{
    // CntxHelp 6 pixels from the right edge and 2 from the top, TopcHelp 24
    // pixels to its left.
    m_pCntxHelp->move(width() - 6 - m_pCntxHelp->width(), 2);
    // In a sheet 500 pixels wide the 20-pixel buttons land at x 474 and 450, which leaves 4 pixels
    // between them.
    m_pTopcHelp->move(m_pCntxHelp->x() - 24, 2);
    // The tabs cover the same area, so the buttons must lie on top to be seen and clicked.
    m_pCntxHelp->raise();
    m_pTopcHelp->raise();
}

void CKvnSvcMgrPropertySheet::OnPageChanged(int index)
{
    if (!isVisible())
        return;
    // An index of -1 (no tab) gives a null widget, and the cast then yields null too.
    if (auto* page = dynamic_cast<CKvnSvcMgrPropertyPage*>(m_pTabs->widget(index))) {
        if (page->HasWindow()) {
            page->OnSetActive();
        } else {
            page->EnsureInitialised();
        }
    }
}

void CKvnSvcMgrPropertySheet::OnOK()
{
    if (m_pApply->isEnabled())
        ApplyChanges();
    done(QDialog::Accepted);
}

void CKvnSvcMgrPropertySheet::OnApply()
{
    ApplyChanges();
    // Disabled after the store, so a change reported while the fields are being set again is
    // cleared as well.
    m_pApply->setEnabled(false);
}

// The Escape key ends here too, through reject().
void CKvnSvcMgrPropertySheet::OnCancel()
{
    done(QDialog::Rejected);
}

void CKvnSvcMgrPropertySheet::closeEvent(QCloseEvent* event)
{
    // QDialog's own handler, which would end the sheet through reject(), is not called, so the
    // result is 8 and can be told from Cancel.
    event->accept();
    done(IDCLOSE);
}

bool CKvnSvcMgrPropertySheet::ApplyChanges()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrPropertySheet::ApplyChanges");
    if (m_pSvcPage) {
        // CheckStartupTypeChange records the chosen type and ChangeServiceStartupType reads it
        // from there, so the check must come first.
        if (m_pSvcPage->CheckStartupTypeChange())
            m_pSvcPage->ChangeServiceStartupType();
        m_pSvcPage->StoreRegistryData();
        // Shows the numbers taken over: an edit left empty counted as 0 and now reads "0".
        m_pSvcPage->SetLogValues();
        m_pSvcPage->SetEventTypesSupported();
        // Comes after the values are stored, so the notification never runs ahead of them.
        if (m_pSvcPage->IsServiceRunning() && m_pSvcPage->ParametersChanged())
            m_pSvcPage->NotifyService();
        m_pSvcPage->ClearParametersChanged();
    }
    // A page never opened holds no edits of the user, and its OnInitDialog has not run.
    if (m_pGenPage && m_pGenPage->HasWindow()) {
        m_pGenPage->StoreRegistryData();
        m_pGenPage->SetLogValues();
    }
    return false;
}

void CKvnSvcMgrPropertySheet::SetModified(bool modified)
{
    m_pApply->setEnabled(modified);
}

bool CKvnSvcMgrPropertySheet::IsApplyEnabled() const
{
    return m_pApply->isEnabled();
}

void CKvnSvcMgrPropertySheet::OnAbout()
{
    QDialog about(this);
    about.setWindowTitle("About KORVANE Service Manager");
    auto* layout = new QVBoxLayout(&about);
    layout->addWidget(new QLabel("Service Manager Version", &about));
    auto* version = new QLabel(QString::fromStdString(m_strProductVersion), &about);
    version->setObjectName("productVersion");
    layout->addWidget(version);
    auto* legal = new QPlainTextEdit(QString::fromStdString(m_strLegalNotice), &about);
    legal->setObjectName("legalNotice");
    legal->setReadOnly(true);
    layout->addWidget(legal);
    auto* ok = new QPushButton("OK", &about);
    connect(ok, &QPushButton::clicked, &about, &QDialog::accept);
    layout->addWidget(ok);
    about.exec();
}

void CKvnSvcMgrPropertySheet::BringToFront()
{
    // Raising alone does not restore a minimised window.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}
