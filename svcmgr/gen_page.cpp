/*
 * Edits and applies the service manager's own log settings. The values travel from the key store
 * into m_values, from there into the controls and the running log file, and back into m_values
 * through the change handlers, which mark the page as modified. LoadRegistryData has to run before
 * the page is shown, because OnInitDialog only displays what was loaded. StoreRegistryData writes
 * m_values and does not look at the controls.
 */
#include "svcmgr/gen_page.h"

#include "basui/comm_handler.h"
#include "basui/ui/whole_combo_entries.h"
#include "log/log_file.h"
#include "log/log_levels.h"
#include "log/trace.h"
#include "svrsvc/kvn_service.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace kvn;
using namespace kvn::svcmgr;

namespace {

struct LogValueField {
    const char* name;
    uint32_t SvcMgrLogValues::*field;
};
// Pairs each value name with its member in SvcMgrLogValues. Loading and storing both walk this
// table, so a value added here is read and written under the same name.
const LogValueField kLogValueFields[] = {
    {"SvcMgrLogTraceLevel", &SvcMgrLogValues::traceLevel},
    {"SvcMgrLogRecycleInterval", &SvcMgrLogValues::recycleInterval},
    {"SvcMgrLogMaxSize", &SvcMgrLogValues::maxSize},
    {"SvcMgrActivateLogging", &SvcMgrLogValues::activateLogging},
    {"SvcMgrAppendLog", &SvcMgrLogValues::appendLog},
};

} // namespace

CKvnSvcMgrGenPropertyPage::CKvnSvcMgrGenPropertyPage(SvcMgrContext& context, QWidget* parent)
    : CKvnSvcMgrPropertyPage(context, "General", parent)
{
    Build();
}

void CKvnSvcMgrGenPropertyPage::Build()
{
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox("KVN Service Manager Log", this);
    auto* grid = new QGridLayout(group);
    grid->addWidget(new QLabel("Log File:", group), 0, 0);
    m_pLogFile = new QLineEdit(group);
    m_pLogFile->setReadOnly(true);
    grid->addWidget(m_pLogFile, 0, 1);
    m_pViewLog = new QPushButton("View Log", group);
    grid->addWidget(m_pViewLog, 0, 2);
    grid->addWidget(new QLabel("Trace Level:", group), 1, 0);
    m_pTraceLevel = new QComboBox(group);
    KeepComboEntriesWhole(m_pTraceLevel);
    // The position of an item is the stored trace level, so Priority is 0 and State is 5;
    // reordering would change the meaning of stored values.
    for (const char* item : {"Priority", "Error", "Warning", "Information", "Trace", "State"})
        m_pTraceLevel->addItem(item);
    // Adding the first item to an empty combo box makes it current, so the selection is cleared
    // until SetLogValues picks a level.
    m_pTraceLevel->setCurrentIndex(-1);
    grid->addWidget(m_pTraceLevel, 1, 1);
    grid->addWidget(new QLabel("Log Recycle Interval (Days)", group), 2, 0);
    m_pRecycle = NumberEdit(group);
    grid->addWidget(m_pRecycle, 2, 1);
    grid->addWidget(new QLabel("Maximum Log Size (MB)", group), 3, 0);
    m_pMaxSize = NumberEdit(group);
    grid->addWidget(m_pMaxSize, 3, 1);
    m_pActivate = new QCheckBox("Activate KVN Service Manager logging", group);
    grid->addWidget(m_pActivate, 4, 0, 1, 2);
    m_pAppend = new QCheckBox("Append Log", group);
    grid->addWidget(m_pAppend, 5, 0, 1, 2);
    layout->addWidget(group);
    layout->addStretch();
    SetHelpIds(IDD, {{m_pLogFile, 1005}, {m_pViewLog, 1006}, {m_pTraceLevel, 1004}, {m_pRecycle, 1003},
                     {m_pMaxSize, 1002}, {m_pActivate, 1359}, {m_pAppend, 1001}});

    connect(m_pViewLog, &QPushButton::clicked, this, [this] { OnSvcMgrViewLogButton(); });
    // The check boxes use clicked, which setChecked does not emit, so SetLogValues does not flip
    // their values.
    connect(m_pActivate, &QCheckBox::clicked, this, [this] { OnSvcMgrActivateLog(); });
    connect(m_pAppend, &QCheckBox::clicked, this, [this] { OnSvcMgrAppendLog(); });
    // textChanged and currentIndexChanged also fire when code sets a control, so these handlers
    // compare with m_values before marking the page modified.
    connect(m_pRecycle, &QLineEdit::textChanged, this, [this] { OnChangeLogRecycleInterval(); });
    connect(m_pMaxSize, &QLineEdit::textChanged, this, [this] { OnChangeLogMaxSize(); });
    connect(m_pTraceLevel, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelChangeTraceLevel(i); });
}

bool CKvnSvcMgrGenPropertyPage::LoadRegistryData()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrGenPropertyPage::LoadRegistryData");
    const uint32_t rc = OpenKey(*m_context.keys, KVN_PRODUCT_KEY);
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service manager registry open failed. nRet: %u", rc);
        // Denied access shows no box here; the flag disables the controls later and blocks
        // storing. In either case m_values stays as it was.
        if (rc == KEY_ACCESS_DENIED)
            m_bValuesUnavailable = true;
        else
            ShowBox(QMessageBox::Critical, "KORVANE Service Manager registry open failed, rc: " + std::to_string(rc));
        return false;
    }
    m_bValuesUnavailable = false;
    for (const LogValueField& value : kLogValueFields) {
        // A value that cannot be read keeps what m_values already holds, and the remaining ones
        // are still read.
        uint32_t read = 0;
        if (m_context.keys->GetDword(KeyRoot::Machine, KVN_PRODUCT_KEY, value.name, read))
            m_values.*value.field = read;
        else
            KVN_LOG(LOG_ERROR, "RegQueryValueEx failed for %s. nRet: %u", value.name, LastKeyError());
    }
    return true;
}

bool CKvnSvcMgrGenPropertyPage::StoreRegistryData()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrGenPropertyPage::StoreRegistryData");
    // Values that could not be read are not written back: the flag yields the access error without
    // opening the key, so unread defaults cannot replace stored settings.
    const uint32_t rc = m_bValuesUnavailable ? KEY_ACCESS_DENIED : OpenKey(*m_context.keys, KVN_PRODUCT_KEY);
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service manager registry open failed. nRet: %u", rc);
        ShowBox(QMessageBox::Critical, "KORVANE Service Manager registry open failed, rc: " + std::to_string(rc));
        return false;
    }
    for (const LogValueField& value : kLogValueFields) {
        // A failed write is logged and the loop goes on, so a true result says that the key
        // opened, not that each value was stored.
        if (!m_context.keys->SetDword(KeyRoot::Machine, KVN_PRODUCT_KEY, value.name, m_values.*value.field))
            KVN_LOG(LOG_ERROR, "RegSetValueEx failed for %s. nRet: %u", value.name, LastKeyError());
    }
    return true;
}

bool CKvnSvcMgrGenPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrGenPropertyPage::OnInitDialog");
    m_pLogFile->setText(QString::fromStdString(m_context.logFilePath));
    // The log path and View Log stay usable, as they do not depend on the key. Skipping
    // SetLogValues also leaves the running log's settings alone.
    if (m_bValuesUnavailable) {
        for (QWidget* control : std::initializer_list<QWidget*>{m_pTraceLevel, m_pRecycle, m_pMaxSize, m_pActivate,
                                                                m_pAppend})
            control->setEnabled(false);
        return true;
    }
    SetLogValues();
    return true;
}

bool CKvnSvcMgrGenPropertyPage::SetLogValues()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrGenPropertyPage::SetLogValues");
    m_pRecycle->setText(QString::number(m_values.recycleInterval));
    m_pMaxSize->setText(QString::number(m_values.maxSize));
    // The combo box has six entries, so 3 selects Information, while 6 or more leaves the
    // selection as it is.
    if (m_values.traceLevel < static_cast<uint32_t>(m_pTraceLevel->count()))
        m_pTraceLevel->setCurrentIndex(static_cast<int>(m_values.traceLevel));
    else
        KVN_LOG(LOG_TRACE, "Failed to set log trace level.");
    m_pAppend->setChecked(m_values.appendLog != 0);
    if (m_values.activateLogging != 0) {
        m_pActivate->setChecked(true);
        // Without an open log file only the controls are updated.
        if (s_pLogFile) {
            s_pLogFile->SetLevel(svc::TraceLevelToLevelIndex(m_values.traceLevel));
            s_pLogFile->SetMaxSize(static_cast<int32_t>(m_values.maxSize));
            s_pLogFile->SetRecycleInterval(static_cast<int32_t>(m_values.recycleInterval));
            s_pLogFile->ResetRecycleCountdown();
            s_pLogFile->SetEnabled(true);
            s_pLogFile->SetTrace(true);
        }
    } else {
        m_pActivate->setChecked(false);
        if (s_pLogFile) {
            // Logged before the file is disabled, while it can still take the line.
            KVN_LOG(LOG_PRIORITY, "KORVANE Service Manager logging is not active.");
            s_pLogFile->SetEnabled(false);
            s_pLogFile->SetTrace(false);
        }
    }
    return true;
}

void CKvnSvcMgrGenPropertyPage::OnSvcMgrViewLogButton()
{
    LaunchNotepadProcess(m_context.logFilePath);
}

void CKvnSvcMgrGenPropertyPage::OnSvcMgrActivateLog()
{
    m_values.activateLogging = m_values.activateLogging != 1 ? 1 : 0;
    SetModified();
}

void CKvnSvcMgrGenPropertyPage::OnSvcMgrAppendLog()
{
    m_values.appendLog = m_values.appendLog != 1 ? 1 : 0;
    SetModified();
}

void CKvnSvcMgrGenPropertyPage::OnChangeLogRecycleInterval()
{
    const uint32_t value = DecimalValue(m_pRecycle);
    if (value == m_values.recycleInterval)
        return;
    m_values.recycleInterval = value;
    SetModified();
}

void CKvnSvcMgrGenPropertyPage::OnChangeLogMaxSize()
{
    const uint32_t value = DecimalValue(m_pMaxSize);
    if (value == m_values.maxSize)
        return;
    m_values.maxSize = value;
    SetModified();
}

void CKvnSvcMgrGenPropertyPage::OnSelChangeTraceLevel(int index)
{
    // An index of -1 means no selection and has to be rejected before the cast, which would turn
    // it into 4294967295.
    if (index < 0 || static_cast<uint32_t>(index) == m_values.traceLevel)
        return;
    m_values.traceLevel = static_cast<uint32_t>(index);
    SetModified();
}
