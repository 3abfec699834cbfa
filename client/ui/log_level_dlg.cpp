// The server log level dialog.
#include "client/ui/log_level_dlg.h"

#include "basui/ui/whole_combo_entries.h"
#include "client/server_descriptor.h"
#include "log/log_escape.h"
#include "log/trace.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cstdio>

// Lets the operator pick a new log level for a server and turns the pick back into a threshold for
// the caller. The constructor builds the widgets and leaves the list empty; OnInitDialog fills it
// from the threshold, on the first show or from OnOK when the dialog was not shown before.
// SetThreshold must therefore come before either of them. OnOK compares names, asks for
// confirmation when they differ and closes the dialog as accepted whatever the answer, so the
// caller learns the outcome from Threshold().
CLogLevelDlg::CLogLevelDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QString::number(IDD));
    setWindowTitle("Server Log Level");
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel("&Log Level:", this);
    m_pList = new QComboBox(this);
    m_pList->setObjectName(QString::number(IDC_LEVEL));
    KeepComboEntriesWhole(m_pList);
    label->setBuddy(m_pList);
    auto* note = new QLabel("Note: Changes made here are temporary.  To make a permanent log change, you must update "
                            "the server configuration's Log Properties dialog. ",
                            this);
    note->setObjectName(QString::number(IDC_NOTE));
    note->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Connected before the list is filled, so the selections that OnInitDialog makes are traced as
    // well as the operator's.
    connect(m_pList, &QComboBox::currentIndexChanged, this,
            [](int index) {
                KVN_TRACE(TRACE_MASK_CLIENT, "CLogLevelDlg::OnSelchangeLogLevel");
                KVN_LOG(LOG_STATE, "Log level selection: %d", index);
            });
    layout->addWidget(label);
    layout->addWidget(m_pList);
    layout->addWidget(note);
    layout->addWidget(buttons);
}

void CLogLevelDlg::showEvent(QShowEvent* event)
{
    // Filling the list again on a later show would put the selection back to the level in
    // m_nThreshold.
    if (!m_bInitDone)
        OnInitDialog();
    QDialog::showEvent(event);
}

void CLogLevelDlg::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLogLevelDlg::OnInitDialog");
    m_bInitDone = true;
    KVN_LOG(LOG_TRACE, "Current server log trace level: %d", static_cast<int>(m_nThreshold));
    m_nLevel = LogLevelFromThreshold(m_nThreshold);
    m_pList->clear();
    for (const LogLevelEntry& level : kLogLevels)
        m_pList->addItem(level.name);
    std::string current;
    LogLevelEnumToStr(m_nLevel, current);
    // The row is looked up by name because level numbers are not row numbers: State is level 6,
    // while the six rows run from 0 to 5. If no row bears the name, findText gives -1, nothing is
    // selected and OnOK changes nothing.
    m_pList->setCurrentIndex(m_pList->findText(QString::fromStdString(current), Qt::MatchExactly));
}

void CLogLevelDlg::OnOK()
{
    KVN_TRACE(TRACE_MASK_CLIENT, "CLogLevelDlg::OnOK");
    if (!m_bInitDone)
        OnInitDialog();
    if (m_pList->currentIndex() >= 0) {
        const std::string selected = m_pList->currentText().toStdString();
        std::string current;
        LogLevelEnumToStr(m_nLevel, current);
        // With the same name picked, the reported threshold stays exactly as it came and no
        // question is asked.
        if (selected != current) {
            char text[512];
            std::snprintf(text, sizeof text, "Are you sure you want to change the logging level of server %s from %s to %s?",
                          m_pServer ? m_pServer->GetName().c_str() : "", current.c_str(), selected.c_str());
            bool yes = false;
            if (m_ask) {
                yes = m_ask(text);
            } else {
                yes = QMessageBox::question(this, windowTitle(), QString::fromStdString(text),
                                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
            }
            if (yes) {
                KVN_LOG(LOG_TRACE, "Logging level being changed from %s to %s", current.c_str(), selected.c_str());
                m_nLevel = LogLevelStrToEnum(selected);
                // The level's own threshold replaces the reported one: 1060 shows as Error, and
                // picking State makes it 1100.
                m_nThreshold = LogThresholdOfLevel(m_nLevel);
            }
        }
    }
    // done() is called directly because accept() is overridden to call OnOK and would come back
    // here without end.
    done(QDialog::Accepted);
}
