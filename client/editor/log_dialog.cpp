// The log settings dialog.
#include "client/editor/log_dialog.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/editor/config_texts.h"
#include "client/editor/log_levels.h"
#include "config/log_cfg.h"
#include "log/trace.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The level entries in list order: Priority, Error, Warning, Information,
// Trace, State.
constexpr uint32_t kLevelIds[] = {61304, 61303, 61305, 61306, 61307, 61308};

} // namespace

// Only the widgets are built here; their values come from m_pLog in OnInitDialog at the first
// show. The working copy exists from construction on, so SetLog has something to copy into before
// then.
CLogDialog::CLogDialog(QWidget* parent) : QDialog(parent), m_pLog(std::make_unique<CLogCfg>())
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Log Properties");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_pFile = new QLineEdit(this);
    m_pFile->setObjectName(QString::number(IDC_LOG_FILE));
    m_pFile->setReadOnly(true);
    m_pLevel = new QComboBox(this);
    m_pLevel->setObjectName(QString::number(IDC_LOG_MSGLEVEL));
    KeepComboEntriesWhole(m_pLevel);
    m_pRecycle = new QLineEdit(this);
    m_pRecycle->setObjectName(QString::number(IDC_LOG_RECYCLE));
    m_pMaxSize = new QLineEdit(this);
    m_pMaxSize->setObjectName(QString::number(IDC_LOG_MAXSIZE));
    form->addRow("Log File:", m_pFile);
    form->addRow("&Trace Level:", m_pLevel);
    form->addRow("Log Recycle Interval (Days)", m_pRecycle);
    form->addRow("Maximum Log Size (MB)", m_pMaxSize);
    auto* buttons = MakeOkCancel(this, [this] { OnOK(); });
    layout->addLayout(form);
    layout->addWidget(buttons);
}

// Defined here because the header only forward-declares CLogCfg, and the unique_ptr needs the full
// type to delete it.
CLogDialog::~CLogDialog() = default;

// Call it before the first show: the fields are filled once, so a later call changes the working
// copy but not what the operator sees.
bool CLogDialog::SetLog(const CLogCfg& log)
{
    m_pLog->Copy(log);
    return true;
}

bool CLogDialog::GetLog(CLogCfg& log) const
{
    log.Copy(*m_pLog);
    return true;
}

void CLogDialog::showEvent(QShowEvent* event)
{
    // Filling once keeps what the operator typed when the dialog is hidden and shown again.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CLogDialog::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLogDialog::OnInitDialog");
    m_bInitDone = true;
    m_strFileName = m_pLog->m_strFileName;
    m_nMaxSize = static_cast<int32_t>(m_pLog->m_nMaxSizeMb);
    m_nRecycle = static_cast<int32_t>(m_pLog->m_nRecycleDays);
    m_pFile->setText(QString::fromStdString(m_strFileName));
    m_pMaxSize->setText(QString::number(m_nMaxSize));
    m_pRecycle->setText(QString::number(m_nRecycle));
    // Emptied first so that a repeated call does not double the entries.
    m_pLevel->clear();
    for (uint32_t id : kLevelIds)
        m_pLevel->addItem(QString::fromStdString(LoadConfigString(id)));
    const uint32_t level = m_pLog->m_nLevel;
    // Level numbers count from 1 and list indexes from 0, so level 4 selects index 3, Information.
    // A level outside 1..6 selects nothing, and OnOK then leaves it as it was.
    m_pLevel->setCurrentIndex(level >= 1 && level <= 6 ? static_cast<int>(level) - 1 : -1);
}

bool CLogDialog::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLogDialog::OnOK");
    // OnOK can run on a dialog that was not shown; without this it would check empty fields
    // instead of the settings given.
    if (!m_bInitDone)
        OnInitDialog();
    if (m_pLevel->currentIndex() >= 0) {
        const std::string selected = m_pLevel->currentText().toStdString();
        KVN_LOG(LOG_TRACE, "Selected message level: %s", selected.c_str());
        // The list text must equal a kLogLevels name exactly, since any other text gives level 0;
        // "Warning" gives 3.
        m_pLog->m_nLevel = static_cast<uint32_t>(LogLevelStrToEnum(selected));
    }
    const std::string fileName = m_pFile->text().toStdString();
    if (!DDV_MaxChars(true, this, fileName, kMaxFileName))
        return false;
    int32_t maxSize = 0;
    if (!DDX_IntRange(this, m_pMaxSize->text().toStdString(), 1, 500, maxSize))
        return false;
    int32_t recycle = 0;
    if (!DDX_IntRange(this, m_pRecycle->text().toStdString(), 1, 365, recycle))
        return false;
    // The numbers were read into locals, so a refused recycle interval leaves the earlier maximum
    // size in place too.
    m_nMaxSize = maxSize;
    m_nRecycle = recycle;
    m_pLog->m_nMaxSizeMb = static_cast<uint32_t>(maxSize);
    m_pLog->m_nRecycleDays = static_cast<uint32_t>(recycle);
    // done() closes the dialog directly; accept() is overridden to call OnOK and would recurse.
    done(QDialog::Accepted);
    return true;
}
