// The server sheet's General page.
#include "client/editor/system_page.h"

#include "client/editor/config_texts.h"
#include "client/editor/log_dialog.h"
#include "client/editor/script_ports_dlg.h"
#include "client/editor/time_acq_dlg.h"
#include "config/startup_cfg.h"
#include "config/subsys_cfg.h"
#include "config/sys_cfg.h"
#include "log/trace.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Names the button after its decimal id, so 1287 becomes the object name "1287", like the other
// id-carrying controls here. The parent owns the button; the caller still has to place it in a
// layout and connect it.
QPushButton* Button(QWidget* parent, const char* text, int id)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::number(id));
    return button;
}

} // namespace

// Builds the controls and connects them, but loads nothing: the three working copies hold default
// values until OnInitDialog fills them from the registered configuration. The click handlers and
// the two Properties dialogs then change only those copies, and OnOK writes them back.
CSystemPropertyPage::CSystemPropertyPage(QWidget* parent)
    : CKvnSheetPage(parent),
      m_pStartup(std::make_unique<CStartupCfg>()),
      m_pTimeAcq(std::make_unique<CTimeAcqCfg>()),
      m_pLog(std::make_unique<CLogCfg>())
{
    setObjectName(QString::number(IDD));
    auto* layout = new QVBoxLayout(this);

    auto* motdGroup = new QGroupBox("Message of the day", this);
    auto* motdLayout = new QVBoxLayout(motdGroup);
    m_pMotd = new QPlainTextEdit(motdGroup);
    m_pMotd->setObjectName(QString::number(IDC_MOTD));
    m_pMotd->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    motdLayout->addWidget(m_pMotd);
    layout->addWidget(motdGroup);

    auto* nameGroup = new QGroupBox("Server Name", this);
    auto* nameLayout = new QVBoxLayout(nameGroup);
    m_pServerName = new QLineEdit(nameGroup);
    m_pServerName->setObjectName(QString::number(IDC_SERVER_NAME));
    // The limit of 24 applies to typing. OnInitDialog raises it when the stored name is longer,
    // because a line edit cuts text beyond its maximum length.
    m_pServerName->setMaxLength(static_cast<int>(kMaxServerName));
    nameLayout->addWidget(m_pServerName);
    layout->addWidget(nameGroup);

    auto* timeGroup = new QGroupBox("Time Acquisition", this);
    auto* timeLayout = new QHBoxLayout(timeGroup);
    m_pTimeStart = new QCheckBox("Begin time acquisition at server startup.", timeGroup);
    m_pTimeStart->setObjectName(QString::number(IDC_TIME_START));
    m_pTimeProp = Button(timeGroup, "Properties...", IDC_TIME_PROP);
    timeLayout->addWidget(m_pTimeStart);
    timeLayout->addWidget(m_pTimeProp);
    layout->addWidget(timeGroup);

    auto* logGroup = new QGroupBox("System Log", this);
    auto* logLayout = new QHBoxLayout(logGroup);
    m_pLogActive = new QCheckBox("Activate system logging.", logGroup);
    m_pLogActive->setObjectName(QString::number(IDC_LOG_ACTIVE));
    m_pLogProp = Button(logGroup, "Properties...", IDC_LOG_PROP);
    logLayout->addWidget(m_pLogActive);
    logLayout->addWidget(m_pLogProp);
    layout->addWidget(logGroup);

    auto* portsGroup = new QGroupBox("Script COM Ports", this);
    auto* portsLayout = new QHBoxLayout(portsGroup);
    portsLayout->addWidget(new QLabel("Designate COM ports for use by scripts.", portsGroup));
    m_pPorts = Button(portsGroup, "Ports...", IDC_COM_PORTS);
    portsLayout->addWidget(m_pPorts);
    layout->addWidget(portsGroup);

    // The start-up responses are kept, not offered: the group stays hidden.
    auto* startupGroup = new QGroupBox("Startup Error Response", this);
    auto* grid = new QGridLayout(startupGroup);
    // The row order must match StartupFlags, which pairs flags with rows by index alone. Row 2,
    // for example, is the REXX row and goes with m_bRexxMgmt.
    static constexpr const char* kRows[kStartupRows] = {"Server Configuration:",  "Host Management:",
                                                        "REXX Management:",       "TCP/IP Communications:",
                                                        "Serial Communication:", "Modem Communication:"};
    // The ids are listed because they can't be computed from the row: the last Continue id jumps
    // from 1296 to 1304, and the last Shutdown id from 1301 to 1306.
    static constexpr int kContinueIds[kStartupRows] = {1292, 1293, 1294, 1295, 1296, 1304};
    static constexpr int kShutdownIds[kStartupRows] = {1297, 1298, 1299, 1300, 1301, 1306};
    for (int row = 0; row < kStartupRows; ++row) {
        // Each row needs its own button group. Radio buttons that share a parent exclude one
        // another by default, so without the groups only one of the twelve could be checked.
        auto* pair = new QButtonGroup(startupGroup);
        m_pContinue[row] = new QRadioButton("Continue", startupGroup);
        m_pContinue[row]->setObjectName(QString::number(kContinueIds[row]));
        m_pShutdown[row] = new QRadioButton("Shutdown", startupGroup);
        m_pShutdown[row]->setObjectName(QString::number(kShutdownIds[row]));
        pair->addButton(m_pContinue[row]);
        pair->addButton(m_pShutdown[row]);
        grid->addWidget(new QLabel(kRows[row], startupGroup), row, 0);
        grid->addWidget(m_pContinue[row], row, 1);
        grid->addWidget(m_pShutdown[row], row, 2);
    }
    // An explicitly hidden child stays hidden when the page is shown, yet its radio buttons keep
    // their checked state, which OnOK reads.
    startupGroup->hide();
    layout->addWidget(startupGroup);

    // The check boxes use clicked, which setChecked does not emit. Filling the page in
    // OnInitDialog therefore runs neither handler.
    connect(m_pLogActive, &QCheckBox::clicked, this, [this] { OnLogActive(); });
    connect(m_pTimeStart, &QCheckBox::clicked, this, [this] { OnTimeStart(); });
    connect(m_pPorts, &QPushButton::clicked, this, [this] { OnComPort(); });
    connect(m_pLogProp, &QPushButton::clicked, this, [this] { OnLogProp(); });
    connect(m_pTimeProp, &QPushButton::clicked, this, [this] { OnTimeProp(); });
}

// Defined here because the header only forward-declares the configuration classes, and unique_ptr
// needs the complete types to delete them.
CSystemPropertyPage::~CSystemPropertyPage() = default;

// Returns pointers into the object passed in, so one loop can read or write the flags by row. The
// pointers are valid only as long as that object lives.
std::array<bool*, CSystemPropertyPage::kStartupRows> CSystemPropertyPage::StartupFlags(CStartupCfg& startup) const
{
    return {&startup.m_bServerConfig, &startup.m_bHostMgmt,   &startup.m_bRexxMgmt,
            &startup.m_bTcpipComm,    &startup.m_bSerialComm, &startup.m_bModemComm};
}

// Looks up the registered configuration objects, copies their settings and fills the controls. The
// page keeps plain pointers and does not own the objects. Either may be null; the matching copies
// then keep their defaults and OnOK skips that part.
void CSystemPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSystemPropertyPage::OnInitDialog");
    m_pSys = CSysCfg::GetRegistered();
    m_pSubsystems = CConfiguredSubsystems::GetRegistered();
    if (m_pSys && m_pSys->m_pStartupCfg)
        m_pStartup->Copy(*m_pSys->m_pStartupCfg);
    if (m_pSubsystems && m_pSubsystems->m_pTimeAcqCfg)
        m_pTimeAcq->Copy(*m_pSubsystems->m_pTimeAcqCfg);
    if (m_pSubsystems && m_pSubsystems->m_pSystemLogCfg)
        m_pLog->Copy(*m_pSubsystems->m_pSystemLogCfg);

    if (m_pSys) {
        // A stored name longer than the field allows is shown whole.
        if (m_pSys->m_strServerName.size() > kMaxServerName)
            m_pServerName->setMaxLength(static_cast<int>(m_pSys->m_strServerName.size()));
        m_pMotd->setPlainText(QString::fromStdString(m_pSys->m_strMotd));
        m_pServerName->setText(QString::fromStdString(m_pSys->m_strServerName));
    }
    // The snapshots are read back from the widgets, after filling, because a widget may alter the
    // text it is given: the plain text edit turns "\r\n" into "\n". Compared with the stored
    // string, an untouched message would look edited.
    m_shownMotd = m_pMotd->toPlainText();
    m_shownServerName = m_pServerName->text();
    m_pLogActive->setChecked(m_pLog->m_bEnabled);
    m_pTimeStart->setChecked(m_pTimeAcq->m_bAutoStart);
    const auto flags = StartupFlags(*m_pStartup);
    // A true flag selects Continue and a false one Shutdown. Every row thus gets one checked
    // button, which OnOK relies on.
    for (int row = 0; row < kStartupRows; ++row)
        (*flags[row] ? m_pContinue[row] : m_pShutdown[row])->setChecked(true);
    // Set directly, since the setChecked call above does not run OnLogActive.
    m_pLogProp->setEnabled(m_pLog->m_bEnabled);
}

// Updates the working copy at once, so that OnLogProp hands its dialog the current state, and lets
// the Properties button follow the check box.
void CSystemPropertyPage::OnLogActive()
{
    m_pLog->m_bEnabled = m_pLogActive->isChecked();
    m_pLogProp->setEnabled(m_pLog->m_bEnabled);
}

// Keeps the copy in step with the check box before OK, so OnTimeProp passes on the current
// setting.
void CSystemPropertyPage::OnTimeStart()
{
    m_pTimeAcq->m_bAutoStart = m_pTimeStart->isChecked();
}

// Checks only texts that differ from what the page first showed. A stored 30-character name left
// alone passes, while any change to it must meet the limit of 24. On failure the offending edit
// gets the focus and false is returned.
bool CSystemPropertyPage::OnKillActive()
{
    const QString motd = m_pMotd->toPlainText();
    const QString name = m_pServerName->text();
    if (motd != m_shownMotd && !DDV_MaxChars(true, this, motd.toStdString(), kMaxMotd)) {
        m_pMotd->setFocus();
        return false;
    }
    if (name != m_shownServerName && !DDV_MaxChars(true, this, name.toStdString(), kMaxServerName)) {
        m_pServerName->setFocus();
        return false;
    }
    return true;
}

// Writes the page to the registered objects. It makes no length check itself; OnKillActive does
// that, so it has to succeed first.
void CSystemPropertyPage::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSystemPropertyPage::OnOK");
    if (m_pSys) {
        if (m_pMotd->toPlainText() != m_shownMotd)
            m_pSys->m_strMotd = m_pMotd->toPlainText().toStdString();
        if (m_pServerName->text() != m_shownServerName)
            m_pSys->m_strServerName = m_pServerName->text().toStdString();
    }
    // The check boxes are read again because a state set by code emits no clicked signal and so
    // never reached the copies. This also gives the check boxes the last word over values brought
    // back by the Properties dialogs.
    m_pLog->m_bEnabled = m_pLogActive->isChecked();
    m_pTimeAcq->m_bAutoStart = m_pTimeStart->isChecked();
    const auto flags = StartupFlags(*m_pStartup);
    // Reading Continue is enough: the two buttons of a row exclude each other, so an unchecked
    // Continue means Shutdown.
    for (int row = 0; row < kStartupRows; ++row)
        *flags[row] = m_pContinue[row]->isChecked();
    if (m_pSys) {
        // A configuration without a start-up block gets one here, so that Copy has a target. An
        // existing block is overwritten in place, not replaced.
        if (!m_pSys->m_pStartupCfg)
            m_pSys->m_pStartupCfg = std::make_unique<CStartupCfg>();
        m_pSys->m_pStartupCfg->Copy(*m_pStartup);
    }
    if (m_pSubsystems) {
        // Time acquisition and the system log are created on demand in the same way, each on its
        // own, as either may be missing.
        if (!m_pSubsystems->m_pTimeAcqCfg)
            m_pSubsystems->m_pTimeAcqCfg = std::make_unique<CTimeAcqCfg>();
        m_pSubsystems->m_pTimeAcqCfg->Copy(*m_pTimeAcq);
        if (!m_pSubsystems->m_pSystemLogCfg)
            m_pSubsystems->m_pSystemLogCfg = std::make_unique<CLogCfg>();
        m_pSubsystems->m_pSystemLogCfg->Copy(*m_pLog);
    }
}

void CSystemPropertyPage::OnComPort()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSystemPropertyPage::OnComPort");
    // The result of exec is not needed, as the page holds no copy of the ports to update.
    CScriptPortsCfgDlg dialog(this);
    dialog.exec();
}

// Lends the log copy to the dialog and takes the result back only when it was accepted. Cancel
// leaves m_pLog as it was, and accepted values still wait for OnOK to reach the configuration.
void CSystemPropertyPage::OnLogProp()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSystemPropertyPage::OnLogProp");
    CLogDialog dialog(this);
    dialog.SetLog(*m_pLog);
    if (dialog.exec() != QDialog::Accepted)
        return;
    MarkServerSystemChanged();
    dialog.GetLog(*m_pLog);
}

// Works like OnLogProp on the time acquisition copy. Edits made in the dialog live in the dialog's
// own copy until GetTimeAcq brings them here.
void CSystemPropertyPage::OnTimeProp()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CSystemPropertyPage::OnTimeProp");
    CTimeAcqCfgDlg dialog(this);
    dialog.SetTimeAcq(*m_pTimeAcq);
    if (dialog.exec() != QDialog::Accepted)
        return;
    MarkServerSystemChanged();
    dialog.GetTimeAcq(*m_pTimeAcq);
}
