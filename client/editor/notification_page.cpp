// The Notification page.
#include "client/editor/notification_page.h"

#include "client/editor/config_texts.h"
#include "client/editor/serial_dlgs.h"
#include "config/subsys_cfg.h"
#include "log/trace.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Edits the beeper paging settings on a copy the page owns. OnInitDialog fills the copy from the
// registered subsystems and then the fields from the copy; OnOK takes the same way back. The
// settings of the Communication dialog go into the copy as soon as that dialog is accepted, but
// reach the configuration with the page's OnOK. OnInitDialog must run first, because it looks up
// the pointer OnOK stores through; when no subsystems are registered, the fields show the copy's
// initial values and OnOK stores nothing.
CNotificationPropertyPage::CNotificationPropertyPage(QWidget* parent)
    : CKvnSheetPage(parent), m_pBeeper(std::make_unique<CNotfBeeperCfg>())
{
    setObjectName(QString::number(IDD));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("Beeper Paging Notification", this);
    auto* form = new QFormLayout(group);
    m_pAutoStart = new QCheckBox("&Begin beeper paging notification at server startup.", group);
    m_pAutoStart->setObjectName(QString::number(IDC_AUTOSTART));
    m_pMonitor = new QLineEdit(group);
    m_pMonitor->setObjectName(QString::number(IDC_MONITOR_SCRIPT));
    m_pMonitor->setMaxLength(static_cast<int>(kMaxScript));
    m_pPaging = new QLineEdit(group);
    m_pPaging->setObjectName(QString::number(IDC_PAGING_SCRIPT));
    m_pPaging->setMaxLength(static_cast<int>(kMaxScript));
    m_pTrigger = new QLineEdit(group);
    m_pTrigger->setObjectName(QString::number(IDC_TRIGGER));
    m_pTrigger->setMaxLength(static_cast<int>(kMaxTrigger));
    m_pComm = new QPushButton("&Communication...", group);
    m_pComm->setObjectName(QString::number(IDC_COMM));
    connect(m_pComm, &QPushButton::clicked, this, [this] { OnCommProperties(); });
    form->addRow(m_pAutoStart);
    form->addRow("&Session monitoring REXX script: ", m_pMonitor);
    form->addRow("Beeper &paging REXX script:", m_pPaging);
    form->addRow("&Trigger text:", m_pTrigger);
    form->addRow(m_pComm);
    layout->addWidget(group);
}

CNotificationPropertyPage::~CNotificationPropertyPage() = default;

void CNotificationPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNotificationPropertyPage::OnInitDialog");
    m_pSubsystems = CConfiguredSubsystems::GetRegistered();
    if (m_pSubsystems)
        m_pSubsystems->GetNotfBeeperCfg(*m_pBeeper);
    m_pAutoStart->setChecked(m_pBeeper->m_bAutoStart);
    m_pPaging->setText(QString::fromStdString(m_pBeeper->m_strPagingScript));
    m_pMonitor->setText(QString::fromStdString(m_pBeeper->m_strMonitorScript));
    m_pTrigger->setText(QString::fromStdString(m_pBeeper->m_strTriggerText));
}

bool CNotificationPropertyPage::OnKillActive()
{
    // The checks stop at the first text that is too long, so later fields are not looked at until
    // it is shortened. They receive UTF-8, where a non-ASCII character takes several bytes, while
    // the fields' own limit counts UTF-16 units.
    return DDV_MaxChars(true, this, m_pMonitor->text().toStdString(), kMaxScript) &&
           DDV_MaxChars(true, this, m_pPaging->text().toStdString(), kMaxScript) &&
           DDV_MaxChars(true, this, m_pTrigger->text().toStdString(), kMaxTrigger);
}

void CNotificationPropertyPage::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNotificationPropertyPage::OnOK");
    m_pBeeper->m_bAutoStart = m_pAutoStart->isChecked();
    m_pBeeper->m_strPagingScript = m_pPaging->text().toStdString();
    m_pBeeper->m_strMonitorScript = m_pMonitor->text().toStdString();
    m_pBeeper->m_strTriggerText = m_pTrigger->text().toStdString();
    if (m_pSubsystems)
        m_pSubsystems->SetNotfBeeperCfg(*m_pBeeper);
}

void CNotificationPropertyPage::OnCommProperties()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CNotificationPropertyPage::OnCommProperties");
    // A beeper configuration may come without line settings; they are created on first use, so the
    // reference below has an object to bind to. The copy owns it.
    if (!m_pBeeper->m_pSerialCfg)
        m_pBeeper->m_pSerialCfg = std::make_unique<CSerialCfg>(m_pBeeper.get());
    CSerialCfg& line = *m_pBeeper->m_pSerialCfg;
    // The paging line takes a port from the scripts' pool: port 0 shows the
    // note that points there instead of a port choice.
    CSerialDirectCfgDlg dialog(0, this);
    dialog.m_nPort = 0;
    dialog.SetLineSettings(line);
    // Cancel leaves before the line is written to, so its earlier settings stay.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Accepting is enough to mark the change; old and new settings are not compared.
    MarkServerSystemChanged();
    line.m_nComPort = 0;
    dialog.GetLineSettings(line);
}
