/*
 * Shows and changes one service: its state, its start type and its stored parameters. AmIAdmin
 * opens m_pScm and LoadRegistryData fills m_values; both belong before OnInitDialog, which draws
 * the controls from them. Edits go into m_values at once and mark the sheet changed, but reach the
 * store only through StoreRegistryData. Start and stop share one poll: m_pPollService, m_eMode and
 * m_nPolls carry it from step to step, driven by a timer in the window and by a blocking loop in a
 * batch run, and EndPoll closes both.
 */
#include "svcmgr/svc_page.h"

#include "basui/comm_handler.h"
#include "basui/ui/app_instance.h"
#include "basui/ui/whole_combo_entries.h"
#include "log/log_levels.h"
#include "log/trace.h"
#include "svcmgr/svc_mgr_settings.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace kvn;
using namespace kvn::svcmgr;

namespace {

// The position of a name is the number stored as LogTraceLevel: "Warning" is 2. A name put in
// between would shift the meaning of values already stored.
const char* const kTraceLevels[] = {"Priority", "Error", "Warning", "Information", "Trace", "State"};
// Positions again serve as stored numbers, and TypesSupportedOf turns them into event types:
// "Warning" at 2 gives 3.
const char* const kEventLevels[] = {"Success", "Error", "Warning", "Information", "Success Audit", "Failure Audit"};

QComboBox* List(QWidget* parent, std::initializer_list<const char*> items)
{
    auto* combo = new QComboBox(parent);
    KeepComboEntriesWhole(combo);
    for (const char* item : items)
        combo->addItem(item);
    return combo;
}

// The nine values in the order they are read and written.
struct ValueField {
    const char* name;
    // Points to a member, so m_values.*value.field reaches the matching field and reading and
    // writing can walk the same table.
    uint32_t svc::ServiceParameters::*field;
};
// A parameter added here is loaded, stored and named in the log without further code; one left out
// is neither read nor written by those loops.
const ValueField kValueFields[] = {
    {"LogTraceLevel", &svc::ServiceParameters::logTraceLevel},
    {"LogRecycleInterval", &svc::ServiceParameters::logRecycleInterval},
    {"LogMaxSize", &svc::ServiceParameters::logMaxSize},
    {"ActivateLogging", &svc::ServiceParameters::activateLogging},
    {"AppendLog", &svc::ServiceParameters::appendLog},
    {"PopupOff", &svc::ServiceParameters::popupOff},
    {"EventLogLevel", &svc::ServiceParameters::eventLogLevel},
    {"ShutdownOption", &svc::ServiceParameters::shutdownOption},
    {"RecoveryOption", &svc::ServiceParameters::recoveryOption},
};

} // namespace

CKvnSvcMgrSvcPropertyPage::CKvnSvcMgrSvcPropertyPage(SvcMgrContext& context, QWidget* parent)
    : CKvnSvcMgrPropertyPage(context, "Service", parent)
{
    // The controls exist from here on, in a batch run too, but stay unfilled until OnInitDialog.
    Build();
}

CKvnSvcMgrSvcPropertyPage::~CKvnSvcMgrSvcPropertyPage()
{
    // The wait cursor belongs to the whole application, so a page destroyed in mid-poll has to
    // give it back.
    EndWait();
}

void CKvnSvcMgrSvcPropertyPage::Build()
{
    auto* layout = new QVBoxLayout(this);
    auto* top = new QGridLayout;
    top->addWidget(new QLabel("Current Service Status:", this), 0, 0);
    m_pStatus = new QLineEdit(this);
    m_pStatus->setReadOnly(true);
    top->addWidget(m_pStatus, 0, 1);
    m_pStart = new QPushButton("Start", this);
    m_pStop = new QPushButton("Stop", this);
    top->addWidget(m_pStart, 0, 2);
    top->addWidget(m_pStop, 0, 3);
    m_pAutoStart = new QRadioButton("Start service automatically when NT boots", this);
    m_pManualStart = new QRadioButton("Start service manually", this);
    m_pStartType = new QButtonGroup(this);
    m_pStartType->addButton(m_pAutoStart);
    m_pStartType->addButton(m_pManualStart);
    top->addWidget(m_pAutoStart, 1, 0, 1, 4);
    top->addWidget(m_pManualStart, 2, 0, 1, 4);
    layout->addLayout(top);

    auto* logBox = new QGroupBox("KVN Service Log", this);
    auto* log = new QGridLayout(logBox);
    log->addWidget(new QLabel("Log File:", logBox), 0, 0);
    m_pLogFile = new QLineEdit(logBox);
    m_pLogFile->setReadOnly(true);
    log->addWidget(m_pLogFile, 0, 1, 1, 2);
    m_pViewLog = new QPushButton("View Log", logBox);
    log->addWidget(m_pViewLog, 0, 3);
    log->addWidget(new QLabel("Trace Level:", logBox), 1, 0);
    m_pTraceLevel = List(logBox, {kTraceLevels[0], kTraceLevels[1], kTraceLevels[2], kTraceLevels[3],
                                  kTraceLevels[4], kTraceLevels[5]});
    log->addWidget(m_pTraceLevel, 1, 1);
    log->addWidget(new QLabel("Log Recycle Interval (Days)", logBox), 2, 0);
    m_pRecycle = NumberEdit(logBox);
    log->addWidget(m_pRecycle, 2, 1);
    log->addWidget(new QLabel("Maximum Log Size (MB)", logBox), 3, 0);
    m_pMaxSize = NumberEdit(logBox);
    log->addWidget(m_pMaxSize, 3, 1);
    m_pActivate = new QCheckBox("Activate KVN Service logging", logBox);
    m_pAppend = new QCheckBox("Append Log", logBox);
    m_pPopupOff = new QCheckBox("Disable service popup", logBox);
    m_pPopupOff->setLayoutDirection(Qt::RightToLeft); // its text left of the box
    log->addWidget(m_pActivate, 1, 2, 1, 2);
    log->addWidget(m_pAppend, 2, 2, 1, 2);
    log->addWidget(m_pPopupOff, 3, 2, 1, 2);
    log->addWidget(new QLabel("NT Event Reporting Level:", logBox), 4, 0);
    m_pEventLevel = List(logBox, {kEventLevels[0], kEventLevels[1], kEventLevels[2], kEventLevels[3],
                                  kEventLevels[4], kEventLevels[5]});
    log->addWidget(m_pEventLevel, 4, 1);
    layout->addWidget(logBox);

    auto* recoveryBox = new QGroupBox("Shutdown and Recovery", this);
    auto* recovery = new QGridLayout(recoveryBox);
    recovery->addWidget(new QLabel("Server Shutdown Option:", recoveryBox), 0, 0);
    m_pShutdown = List(recoveryBox, {"Normal shutdown", "Fast shutdown"});
    recovery->addWidget(m_pShutdown, 0, 1);
    recovery->addWidget(new QLabel("Server Recovery Option:", recoveryBox), 1, 0);
    m_pRecovery = List(recoveryBox, {"Stop service", "Restart server"});
    recovery->addWidget(m_pRecovery, 1, 1);
    layout->addWidget(recoveryBox);
    // The first item added to an empty combo becomes the current one. Cleared here, before the
    // change signals are connected, so a stored number that fits no entry shows as blank and not
    // as the first entry.
    for (QComboBox* combo : {m_pTraceLevel, m_pEventLevel, m_pShutdown, m_pRecovery})
        combo->setCurrentIndex(-1);
    SetHelpIds(IDD, {{m_pStatus, 1047}, {m_pAutoStart, 1043}, {m_pManualStart, 1044}, {m_pStart, 1045},
                     {m_pStop, 1046}, {m_pLogFile, 1307}, {m_pViewLog, 1048}, {m_pTraceLevel, 1220},
                     {m_pRecycle, 1372}, {m_pMaxSize, 1373}, {m_pActivate, 1007}, {m_pAppend, 1360},
                     {m_pPopupOff, 1008}, {m_pEventLevel, 1042}, {m_pShutdown, 1050}, {m_pRecovery, 1049}});

    // Created here but started by OnInitDialog, so a page that was never shown asks for no status.
    m_pStatusTimer = new QTimer(this);
    m_pStatusTimer->setInterval(kStatusPeriodMs);
    connect(m_pStatusTimer, &QTimer::timeout, this, [this] {
        // A running start or stop poll owns the status and the buttons.
        if (!IsPolling())
            RefreshServiceStatus();
    });
    // One shot per poll: OnPollTimer sets the next one after the query has returned, so polls
    // cannot pile up.
    m_pPollTimer = new QTimer(this);
    m_pPollTimer->setSingleShot(true);
    connect(m_pPollTimer, &QTimer::timeout, this, [this] { OnPollTimer(); });

    // The clicked signals of buttons and boxes do not fire on setChecked, so filling them changes
    // no value. textChanged and currentIndexChanged also fire when the code fills a control, which
    // is why their handlers compare with m_values before they mark anything.
    connect(m_pStart, &QPushButton::clicked, this, [this] { OnSvcStartButton(); });
    connect(m_pStop, &QPushButton::clicked, this, [this] { OnSvcStopButton(); });
    connect(m_pAutoStart, &QRadioButton::clicked, this, [this] { OnAutoStartButton(); });
    connect(m_pManualStart, &QRadioButton::clicked, this, [this] { OnManualStartButton(); });
    connect(m_pViewLog, &QPushButton::clicked, this, [this] { OnSvcViewLogButton(); });
    connect(m_pActivate, &QCheckBox::clicked, this, [this] { OnServiceActivateLog(); });
    connect(m_pAppend, &QCheckBox::clicked, this, [this] { OnServiceAppendLog(); });
    connect(m_pPopupOff, &QCheckBox::clicked, this, [this] { OnPopupOff(); });
    connect(m_pRecycle, &QLineEdit::textChanged, this, [this] { OnChangeLogRecycleInterval(); });
    connect(m_pMaxSize, &QLineEdit::textChanged, this, [this] { OnChangeLogMaxSize(); });
    connect(m_pTraceLevel, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelChangeTraceLevel(i); });
    connect(m_pEventLevel, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelChangeEventLogLevel(i); });
    connect(m_pShutdown, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelChangeShutdownOption(i); });
    connect(m_pRecovery, &QComboBox::currentIndexChanged, this, [this](int i) { OnSelChangeRecoveryOption(i); });
}

// ---- set-up ---------------------------------------------------------------

bool CKvnSvcMgrSvcPropertyPage::AmIAdmin()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::AmIAdmin");
    // The rights test is the opening itself: whoever gets the manager with the first argument true
    // counts as administrator. After a refusal the second try with false may still give a handle,
    // which serves status queries and whatever the service itself permits this user.
    uint32_t error = 0;
    m_pScm = m_context.layer->OpenSCManager(true, error);
    if (m_pScm) {
        m_bAdmin = true;
    } else if (error == scm::ERROR_ACCESS_DENIED_SCM) {
        KVN_LOG(LOG_ERROR, "Current user does not have Windows NT Administrator authority.  Unable to perform all "
                           "Service Manager functions.");
        m_bAdmin = false;
        m_pScm = m_context.layer->OpenSCManager(false, error);
        if (!m_pScm)
            KVN_LOG(LOG_ERROR, "Unable to open the Service Control Manager, rc: %u", error);
    } else {
        // The failure was not about rights, so none are denied here; m_pScm stays empty, and the
        // methods that need it check for that first.
        m_bAdmin = true;
    }
    return true;
}

// Must run before OnInitDialog, which chooses by m_bValuesUnavailable between showing the values
// and locking their controls. False means that no value was read.
bool CKvnSvcMgrSvcPropertyPage::LoadRegistryData()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::LoadRegistryData");
    const uint32_t rc = OpenKey(*m_context.keys, svc::kParametersKey);
    // Forgotten on each load, because a non-empty name makes a batch run refuse to start the
    // service.
    m_strDamagedParameters.clear();
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service manager registry open failed. nRet: %u", rc);
        if (rc == KEY_ACCESS_DENIED) {
            m_bValuesUnavailable = true; // shown as unavailable, not as defaults
        } else if (rc == static_cast<uint32_t>(KeyStore::kDamagedKey)) {
            // Neither shown as the defaults nor written over by them.
            m_bValuesUnavailable = true;
            m_strDamagedParameters = m_context.keys->DamagedFile(KeyRoot::Machine, svc::kParametersKey);
            if (m_strDamagedParameters.empty())
                m_strDamagedParameters = "its values file";
            ShowBox(QMessageBox::Critical,
                    "The KORVANE Service's parameters do not load: the damaged file is kept as " +
                        m_strDamagedParameters + ". Remove it, then set the parameters again and Apply them.");
        } else {
            ShowBox(QMessageBox::Critical, "KORVANE Service Manager registry open failed, rc: " + std::to_string(rc));
        }
        return false;
    }
    m_bValuesUnavailable = false;
    for (const ValueField& value : kValueFields) {
        // Read into a local, so a value that cannot be read keeps what m_values held before. One
        // such value neither stops the loop nor turns the result to false.
        uint32_t read = 0;
        if (m_context.keys->GetDword(KeyRoot::Machine, svc::kParametersKey, value.name, read))
            m_values.*value.field = read;
        else
            KVN_LOG(LOG_ERROR, "RegQueryValueEx failed for %s. nRet: %u", value.name, LastKeyError());
    }
    return true;
}

bool CKvnSvcMgrSvcPropertyPage::OnInitDialog()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::OnInitDialog");
    // Start and Stop are left out here: whether this user may use them is decided when the service
    // is opened for that purpose.
    if (!m_bAdmin) {
        for (QWidget* control : std::initializer_list<QWidget*>{m_pAutoStart, m_pManualStart, m_pTraceLevel,
                                                                m_pRecycle, m_pMaxSize, m_pAppend, m_pPopupOff,
                                                                m_pActivate, m_pEventLevel, m_pShutdown, m_pRecovery})
            control->setEnabled(false);
    }
    RefreshServiceStatus();
    GetServiceStartupType();
    GetServiceLogFileName(m_strLogFile);
    m_pLogFile->setText(QString::fromStdString(m_strLogFile));
    if (m_bValuesUnavailable) {
        // Values nobody could read are not shown as if they were the defaults.
        for (QWidget* control : std::initializer_list<QWidget*>{m_pTraceLevel, m_pRecycle, m_pMaxSize, m_pAppend,
                                                                m_pPopupOff, m_pActivate, m_pEventLevel,
                                                                m_pShutdown, m_pRecovery})
            control->setEnabled(false);
    } else {
        // Runs after m_values is loaded: the edits and lists report a change as they are filled,
        // their handlers find it equal to m_values, and the sheet stays unmodified.
        SetLogValues();
        SetEventReporting();
        SetShutdownRecovery();
        m_pPopupOff->setChecked(m_values.popupOff != 0);
    }
    m_pStatusTimer->start();
    return true;
}

void CKvnSvcMgrSvcPropertyPage::OnSetActive()
{
    RefreshServiceStatus();
}

// Opens the service anew each time, so one installed or removed while the sheet is open shows up
// at a later tick. The buttons change only for the stopped, started, start pending and stop
// pending states; otherwise they stay as they were.
void CKvnSvcMgrSvcPropertyPage::RefreshServiceStatus()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::RefreshServiceStatus");
    if (!m_pScm) {
        SetStatusText("Unknown");
        return;
    }
    uint32_t error = 0;
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_QUERY_STATUS, error);
    if (!service) {
        // A refusal proves nothing about whether the service exists, so it is not shown as
        // missing.
        SetStatusText(error == scm::ERROR_ACCESS_DENIED_SCM ? "Unknown" : "Not found");
        return;
    }
    scm::Status status;
    if (service->QueryServiceStatus(status) != scm::ERROR_OK) {
        SetStatusText("Unknown");
        return;
    }
    switch (status.currentState) {
    case scm::SERVICE_STOPPED:
        SetStatusText("Stopped");
        EnableStartStop(true, false);
        break;
    case scm::SERVICE_START_PENDING:
        SetStatusText("Start Pending");
        EnableStartStop(false, false);
        break;
    case scm::SERVICE_STOP_PENDING:
        SetStatusText("Stop Pending");
        EnableStartStop(false, false);
        break;
    case scm::SERVICE_RUNNING:
        SetStatusText("Started");
        EnableStartStop(false, true);
        break;
    case scm::SERVICE_CONTINUE_PENDING: SetStatusText("Continue Pending"); break;
    case scm::SERVICE_PAUSE_PENDING: SetStatusText("Pause Pending"); break;
    case scm::SERVICE_PAUSED: SetStatusText("Paused"); break;
    default: SetStatusText("Unknown"); break;
    }
}

void CKvnSvcMgrSvcPropertyPage::SetStatusText(const std::string& text)
{
    if (m_context.batch)
        return;
    m_strStatus = text;
    m_pStatus->setText(QString::fromStdString(text));
}

void CKvnSvcMgrSvcPropertyPage::EnableStartStop(bool start, bool stop)
{
    if (m_context.batch)
        return;
    m_pStart->setEnabled(start);
    m_pStop->setEnabled(stop);
}

// Qt stacks override cursors and wants one restore for each set. m_bWaitCursor keeps the page to a
// single one, so EndWait may be called at any time, even twice.
void CKvnSvcMgrSvcPropertyPage::BeginWait()
{
    if (m_context.batch || m_bWaitCursor)
        return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_bWaitCursor = true;
}

void CKvnSvcMgrSvcPropertyPage::EndWait()
{
    if (!m_bWaitCursor)
        return;
    QApplication::restoreOverrideCursor();
    m_bWaitCursor = false;
}

// ---- start and stop -------------------------------------------------------

void CKvnSvcMgrSvcPropertyPage::OnSvcStartButton()
{
    // Both go off before the request, so that a second click cannot overlap it. If the start fails
    // at once no poll follows, and the next status refresh that can query the service sets them
    // again.
    EnableStartStop(false, false);
    StartKvnService();
}

void CKvnSvcMgrSvcPropertyPage::OnSvcStopButton()
{
    if (ShowBox(QMessageBox::Question, "Are you sure you want to stop the Velmar KORVANE Service?",
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes)
        != QMessageBox::Yes)
        return;
    EnableStartStop(false, false);
    StopKvnService();
}

// Logs each reason, but a batch run keeps only the first, so a later one cannot hide where the
// trouble began.
void CKvnSvcMgrSvcPropertyPage::Failed(const std::string& reason)
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::Failed");
    KVN_LOG(LOG_ERROR, "%s", reason.c_str());
    if (m_context.batch && m_context.batchFailure.empty())
        m_context.batchFailure = reason;
}

// The result does not tell whether the service runs: true also comes back without a control
// manager, and false also for a service already started. A batch run leaves its verdict in
// batchFailure; a window learns the outcome from the polls.
bool CKvnSvcMgrSvcPropertyPage::StartKvnService()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::StartKvnService");
    if (!m_pScm) {
        Failed("Failed to access the Service Control Manager.  Unable to start the KORVANE Service.");
        return true;
    }
    // A poll under way holds m_pPollService and m_nPolls, and a second start would overwrite them.
    if (IsPolling())
        return false;
    if (m_context.batch && !m_strDamagedParameters.empty()) {
        // The service would refuse them too.
        Failed("The KORVANE Service was not started: its parameters do not load (the damaged file is kept as " +
               m_strDamagedParameters + ").");
        return true;
    }
    uint32_t error = 0;
    // The query right is asked for along with the start right, because the polls use this same
    // handle.
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_START | scm::SERVICE_QUERY_STATUS, error);
    if (!service) {
        if (error == scm::ERROR_ACCESS_DENIED_SCM) {
            Failed("Current user does not have sufficient authority to start the KORVANE Service.");
            ShowBox(QMessageBox::Critical, "You do not have sufficient authority to start the KORVANE Service.");
        } else {
            Failed("Unable to open the KORVANE Service, rc: " + std::to_string(error));
        }
        return false;
    }
    // From here on each way out must end the wait: the polls do so through EndPoll, an immediate
    // failure through the call at the bottom.
    BeginWait();
    const uint32_t rc = service->StartService();
    if (rc == scm::ERROR_OK) {
        // Kept in the page, because with a window this method returns before the first poll.
        m_pPollService = std::move(service);
        m_eMode = PollMode::Start;
        m_nPolls = 0;
        if (!m_context.batch) {
            // The window stays live: each poll is a step of the event loop.
            SchedulePoll(m_context.startPauseMs);
            return true;
        }
        // With the default pauses and, say, three polls, the state is asked for after about 500,
        // 2500 and 4500 ms. The loop blocks, as no window has to be kept alive.
        Sleep(m_context.startPauseMs);
        while (PollStartOnce())
            Sleep(m_context.pollPauseMs);
        // Drops the handle but leaves m_nPolledState, which the check below needs.
        EndPoll();
        // A start still pending when the polls end is no failure: the
        // service may be slow to come up.
        if (m_nPolledState != scm::SERVICE_RUNNING && m_nPolledState != scm::SERVICE_START_PENDING
            && m_context.batchFailure.empty())
            m_context.batchFailure = "The KORVANE Service did not report that it runs.";
        return true;
    }
    switch (rc) {
    case scm::ERROR_IMAGE_NOT_FOUND:
        Failed("Unable to locate the executable for the KORVANE Service");
        break;
    case scm::ERROR_REQUEST_TIMEOUT:
        Failed("A timeout occurred while attempting to start the KORVANE Service");
        break;
    case scm::ERROR_ALREADY_RUNNING:
        // What was asked for is already so: this is logged without a batchFailure, and the running
        // server is asked to come forward instead.
        KVN_LOG(LOG_ERROR, "The KORVANE Service is already started.");
        SetStatusText("Started");
        SetFirstInstanceWindow();
        break;
    case scm::ERROR_NO_SUCH_SERVICE:
        Failed("The KORVANE server is not an installed service");
        break;
    default:
        Failed("Attempt to start the KORVANE Service failed with rc: " + std::to_string(rc));
        break;
    }
    EndWait();
    return false;
}

// One step for both the timer and the batch loop; true asks for another. Each state but running
// counts as still starting, even stopped, until kStartPolls steps are used up.
bool CKvnSvcMgrSvcPropertyPage::PollStartOnce()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::StartKvnService");
    ++m_nPolls;
    scm::Status status;
    if (m_pPollService->QueryServiceStatus(status) != scm::ERROR_OK)
        status.currentState = 0;
    // Kept for the batch run's verdict; a failed query leaves 0 here and costs one poll instead of
    // ending them.
    m_nPolledState = status.currentState;
    if (status.currentState == scm::SERVICE_RUNNING) {
        KVN_LOG(LOG_PRIORITY, "Successfully started the KORVANE Service");
        SetStatusText("Started");
        EnableStartStop(false, true);
        return false;
    }
    if (status.currentState == scm::SERVICE_START_PENDING)
        KVN_LOG(LOG_PRIORITY, "Start pending for the KORVANE Service");
    else
        KVN_LOG(LOG_PRIORITY, "Attempting to start the KORVANE Service");
    SetStatusText("Start Pending");
    // Counted before the test, so a limit of 3 allows exactly three queries: after the first two
    // it says go on, after the third it stops.
    return m_nPolls < kStartPolls;
}

// Follows the start's path with the same poll members, so it too does nothing while a poll is
// under way. Its result is no proof of success either: true also follows a stop request that
// failed.
bool CKvnSvcMgrSvcPropertyPage::StopKvnService()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::StopKvnService");
    if (!m_pScm) {
        Failed("Failed to access the Service Control Manager.  Unable to stop the KORVANE Service.");
        return true;
    }
    if (IsPolling())
        return false;
    uint32_t error = 0;
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_STOP | scm::SERVICE_QUERY_STATUS, error);
    if (!service) {
        if (error == scm::ERROR_ACCESS_DENIED_SCM) {
            Failed("Current user does not have sufficient authority to stop the KORVANE Service.");
            ShowBox(QMessageBox::Critical, "You do not have sufficient authority to stop the KORVANE Service.");
        } else {
            Failed("Unable to open the KORVANE Service, rc: " + std::to_string(error));
        }
        return false;
    }
    BeginWait();
    scm::Status status;
    // Success means that the request was accepted, not that the service has ended, hence the
    // polls.
    const uint32_t rc = service->ControlService(scm::SERVICE_CONTROL_STOP, status);
    if (rc == scm::ERROR_OK) {
        m_pPollService = std::move(service);
        m_eMode = PollMode::Stop;
        m_nPolls = 0;
        if (!m_context.batch) {
            SchedulePoll(m_context.stopPauseMs);
            return true;
        }
        Sleep(m_context.stopPauseMs);
        while (PollStopOnce())
            Sleep(m_context.pollPauseMs);
        EndPoll();
        // A stop still pending when the polls end is a failure too: its
        // server may still run, and a script must not go on as if stopped.
        if (m_nPolledState == scm::SERVICE_STOP_PENDING)
            Failed("The KORVANE Service did not report that it stopped: it is still STOP_PENDING.");
        else if (m_nPolledState != scm::SERVICE_STOPPED && m_context.batchFailure.empty())
            m_context.batchFailure = "The KORVANE Service did not report that it stopped.";
        return true;
    }
    // No failure in a batch run: the service is in the state asked for, so batchFailure stays
    // empty.
    if (rc == scm::ERROR_NOT_ACTIVE) {
        KVN_LOG(LOG_ERROR, "The KORVANE Service is already stopped.");
        SetStatusText("Stopped");
    } else {
        Failed("Attempt to stop the KORVANE Service failed with rc: " + std::to_string(rc));
    }
    EndWait();
    return true;
}

// Like the start's step, but the status text changes only on success; until then the field keeps
// its earlier text, since the periodic refresh pauses during a poll.
bool CKvnSvcMgrSvcPropertyPage::PollStopOnce()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::StopKvnService");
    ++m_nPolls;
    scm::Status status;
    if (m_pPollService->QueryServiceStatus(status) != scm::ERROR_OK)
        status.currentState = 0;
    m_nPolledState = status.currentState;
    if (status.currentState == scm::SERVICE_STOPPED) {
        KVN_LOG(LOG_PRIORITY, "Successfully stopped the KORVANE Service");
        SetStatusText("Stopped");
        EnableStartStop(true, false);
        return false;
    }
    if (status.currentState == scm::SERVICE_STOP_PENDING)
        KVN_LOG(LOG_PRIORITY, "Stop pending for the KORVANE Service");
    return m_nPolls < kStopPolls;
}

void CKvnSvcMgrSvcPropertyPage::SchedulePoll(uint32_t ms)
{
    m_pPollTimer->start(static_cast<int>(ms));
}

void CKvnSvcMgrSvcPropertyPage::OnPollTimer()
{
    if (!m_pPollService)
        return;
    const bool more = m_eMode == PollMode::Start ? PollStartOnce() : PollStopOnce();
    if (more)
        SchedulePoll(m_context.pollPauseMs);
    else
        EndPoll();
}

// The shared end of both polls. The timer stops before the handle goes, so no further tick is due
// for a poll that is over; m_nPolls is not cleared here but when the next poll begins.
void CKvnSvcMgrSvcPropertyPage::EndPoll()
{
    m_pPollTimer->stop();
    m_pPollService.reset();
    m_eMode = PollMode::None;
    EndWait();
}

// Finds the server by its socket: with a base folder of "/opt/kvn" and no KVN_PIPE_DIR the path is
// "/opt/kvn/pipes/KvnServerClass". False when nothing there could be activated, which is not
// logged as an error.
bool CKvnSvcMgrSvcPropertyPage::SetFirstInstanceWindow()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::SetFirstInstanceWindow");
    const std::string socket = ServicePipeFolder(*m_context.keys, m_context.baseDirectory) + "/" + kServerWindowClass;
    if (!ActivateInstanceAt(socket))
        return false; // no server window
    KVN_LOG(LOG_TRACE, "Successfully set the KORVANE Server mainframe as the foreground window.");
    return true;
}

// Sends kNotifyCode and looks at the reply only for the log. False comes back solely when the
// service could not be opened; a missing control manager and a failed send both give true.
bool CKvnSvcMgrSvcPropertyPage::NotifyService()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::NotifyService");
    if (!m_pScm)
        return true;
    uint32_t error = 0;
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_USER_DEFINED_CONTROL, error);
    if (!service) {
        if (error == scm::ERROR_ACCESS_DENIED_SCM)
            KVN_LOG(LOG_ERROR,
                    "Current user does not have sufficient authority to send a notification to the KORVANE Service.");
        else
            KVN_LOG(LOG_ERROR, "Unable to access the KORVANE Service, rc: %u", error);
        return false;
    }
    scm::Status status;
    const uint32_t rc = service->ControlService(kNotifyCode, status);
    // The service may have ended since the sheet looked, so this goes out at trace level and not
    // as an error.
    if (rc == scm::ERROR_NOT_ACTIVE)
        KVN_LOG(LOG_TRACE, "The KORVANE Service is not active.  Unable to send notification.");
    else if (rc != scm::ERROR_OK)
        KVN_LOG(LOG_ERROR, "Service notification failed, rc: %u", rc);
    return true;
}

// ---- start type -----------------------------------------------------------

void CKvnSvcMgrSvcPropertyPage::SetStartType(bool automatic, bool manual)
{
    // Neither may be checked (a disabled service), which an exclusive group
    // does not allow.
    m_pStartType->setExclusive(false);
    m_pAutoStart->setChecked(automatic);
    m_pManualStart->setChecked(manual);
    // Back on, so that the user's next click clears the other button again.
    m_pStartType->setExclusive(true);
}

// Loads m_nStartType, against which later clicks are measured. The two choices are locked when
// there is no control manager or the service does not open; a failed query leaves them and
// m_nStartType as they were.
bool CKvnSvcMgrSvcPropertyPage::GetServiceStartupType()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::GetServiceStartupType");
    const auto disable = [this] {
        m_pAutoStart->setEnabled(false);
        m_pManualStart->setEnabled(false);
    };
    if (!m_pScm) {
        KVN_LOG(LOG_ERROR, "Unable to access the Service Control Manager.  Setting service status to Unknown.");
        disable();
        return false;
    }
    uint32_t error = 0;
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_QUERY_CONFIG, error);
    if (!service) {
        if (error == scm::ERROR_ACCESS_DENIED_SCM)
            KVN_LOG(LOG_ERROR, "Current user does not have sufficient authority.");
        else
            KVN_LOG(LOG_ERROR, "Unable to open the KORVANE Service, rc: %u", error);
        disable();
        return false;
    }
    scm::Config config;
    const uint32_t rc = service->QueryServiceConfig(config);
    if (rc != scm::ERROR_OK) {
        KVN_LOG(LOG_ERROR, "QueryServiceConfig failed with rc: %u", rc);
        return false;
    }
    m_nStartType = config.startType;
    switch (config.startType) {
    case scm::SERVICE_AUTO_START: SetStartType(true, false); break;
    case scm::SERVICE_DEMAND_START: SetStartType(false, true); break;
    case scm::SERVICE_DISABLED:
        KVN_LOG(LOG_ERROR, "Start type for KORVANE Service is Disabled.");
        SetStartType(false, false);
        break;
    default:
        KVN_LOG(LOG_ERROR, "Unknown service start type: %u", config.startType);
        SetStartType(false, false);
        break;
    }
    return true;
}

void CKvnSvcMgrSvcPropertyPage::OnAutoStartButton()
{
    // A click on the type in force is no change. After a click away and back Apply stays enabled,
    // but CheckStartupTypeChange then finds nothing to do.
    if (m_nStartType != scm::SERVICE_AUTO_START)
        SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnManualStartButton()
{
    // A disabled service counts as not demand-started, so choosing "manually"
    // for it is a change too.
    if (m_nStartType != scm::SERVICE_DEMAND_START)
        SetModified();
}

// Compares the buttons with m_nStartType and takes over the new choice, so true comes back once
// per change and ChangeServiceStartupType can read the type from the member. With neither button
// checked, as for a disabled service, the result is false and the service stays disabled.
bool CKvnSvcMgrSvcPropertyPage::CheckStartupTypeChange()
{
    if (m_pAutoStart->isChecked() && m_nStartType != scm::SERVICE_AUTO_START) {
        m_nStartType = scm::SERVICE_AUTO_START;
        return true;
    }
    if (m_pManualStart->isChecked() && m_nStartType != scm::SERVICE_DEMAND_START) {
        m_nStartType = scm::SERVICE_DEMAND_START;
        return true;
    }
    return false;
}

// Works on m_nStartType as CheckStartupTypeChange has just set it. A user without administrator
// rights is refused before the service is opened, and a refusal by the control manager ends in the
// same box.
bool CKvnSvcMgrSvcPropertyPage::ChangeServiceStartupType()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::ChangeServiceStartupType");
    const auto refuse = [this, &trace] {
        KVN_LOG(LOG_ERROR, "Current user does not have Administrator authority.  Cannot change service start type.");
        ShowBox(QMessageBox::Critical, "You do not have sufficient authority to change the KORVANE Service startup type.");
        return false;
    };
    if (!m_bAdmin)
        return refuse();
    if (!m_pScm) {
        KVN_LOG(LOG_ERROR, "Unable to open the KORVANE Service, rc: %u", scm::ERROR_NO_SUCH_SERVICE);
        return false;
    }
    uint32_t error = 0;
    auto service = m_pScm->OpenService(svc::kServiceName, scm::SERVICE_CHANGE_CONFIG, error);
    if (!service) {
        if (error == scm::ERROR_ACCESS_DENIED_SCM)
            return refuse();
        KVN_LOG(LOG_ERROR, "Unable to open the KORVANE Service, rc: %u", error);
        return false;
    }
    const uint32_t rc = service->ChangeServiceConfig(m_nStartType == scm::SERVICE_AUTO_START
                                                         ? scm::SERVICE_AUTO_START
                                                         : scm::SERVICE_DEMAND_START);
    if (rc != scm::ERROR_OK) {
        KVN_LOG(LOG_ERROR, "ChangeServiceConfig failed with rc: %u", rc);
        return false;
    }
    return true;
}

// ---- log file -------------------------------------------------------------

bool CKvnSvcMgrSvcPropertyPage::GetServiceLogFileName(std::string& path)
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::GetServiceLogFileName");
    // False only when the key does not open. An unreadable LogFileName gives true with path
    // untouched, so the result does not show whether a name was found.
    const uint32_t rc = OpenKey(*m_context.keys, svc::kParametersKey);
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service parameters registry open failed. nRet: %u", rc);
        return false;
    }
    std::string name;
    if (!m_context.keys->GetString(KeyRoot::Machine, svc::kParametersKey, "LogFileName", name)) {
        KVN_LOG(LOG_ERROR, "RegQueryValueEx failed for LogFileName. nRet: %u", LastKeyError());
        return true;
    }
    // Longer names are cut without a message: of 300 bytes the last 41 are dropped.
    if (name.size() > 259)
        name.resize(259);
    KVN_LOG(LOG_STATE, "Successfully retrieved service logfilename: %s", name.c_str());
    path = name;
    return true;
}

void CKvnSvcMgrSvcPropertyPage::OnSvcViewLogButton()
{
    LaunchNotepadProcess(m_strLogFile);
}

// ---- values ---------------------------------------------------------------

void CKvnSvcMgrSvcPropertyPage::OnServiceActivateLog()
{
    // Flipped from the value, not read from the box, so the two must agree beforehand;
    // SetLogValues sets the box from the value.
    m_values.activateLogging = m_values.activateLogging != 1 ? 1 : 0;
    m_bParametersChanged = true;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnServiceAppendLog()
{
    m_values.appendLog = m_values.appendLog != 1 ? 1 : 0;
    m_bParametersChanged = true;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnPopupOff()
{
    // Stored on Apply like the rest, but m_bParametersChanged stays as it is, so this change alone
    // sends the running service no notification.
    m_values.popupOff = m_values.popupOff != 1 ? 1 : 0;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnChangeLogRecycleInterval()
{
    // Each change of the text lands here. Turning 7 into 14 can pass through 0 (empty) and 1, and
    // each step is taken over; "07" still equals 7 and marks nothing.
    const uint32_t value = DecimalValue(m_pRecycle);
    if (value == m_values.logRecycleInterval)
        return;
    m_values.logRecycleInterval = value;
    m_bParametersChanged = true;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnChangeLogMaxSize()
{
    const uint32_t value = DecimalValue(m_pMaxSize);
    if (value == m_values.logMaxSize)
        return;
    m_values.logMaxSize = value;
    m_bParametersChanged = true;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnSelChangeTraceLevel(int index)
{
    // An index of -1 means that no entry is selected; cast to unsigned it would become a huge
    // level.
    if (index < 0 || static_cast<uint32_t>(index) == m_values.logTraceLevel)
        return;
    m_values.logTraceLevel = static_cast<uint32_t>(index);
    m_bParametersChanged = true;
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnSelChangeEventLogLevel(int index)
{
    if (index < 0 || static_cast<uint32_t>(index) == m_values.eventLogLevel)
        return;
    m_values.eventLogLevel = static_cast<uint32_t>(index);
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnSelChangeShutdownOption(int index)
{
    if (index < 0 || static_cast<uint32_t>(index) == m_values.shutdownOption)
        return;
    m_values.shutdownOption = static_cast<uint32_t>(index);
    SetModified();
}

void CKvnSvcMgrSvcPropertyPage::OnSelChangeRecoveryOption(int index)
{
    if (index < 0 || static_cast<uint32_t>(index) == m_values.recoveryOption)
        return;
    m_values.recoveryOption = static_cast<uint32_t>(index);
    SetModified();
}

namespace {

// Selects a position; false when the list has none such.
bool Select(QComboBox* combo, uint32_t position)
{
    // Compared unsigned before the cast: 6 in a list of six is refused, and so is 0xFFFFFFFF,
    // which as an int would be -1 and clear the selection. After a refusal the list keeps its
    // entry and m_values its number, so a later store writes that number back.
    if (position >= static_cast<uint32_t>(combo->count()))
        return false;
    combo->setCurrentIndex(static_cast<int>(position));
    return true;
}

} // namespace

// Serves both the first display and the redraw after a store. The change handlers it sets off see
// the numbers m_values already holds, as long as these fit the three digits of the edits.
void CKvnSvcMgrSvcPropertyPage::SetLogValues()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::SetLogValues");
    m_pRecycle->setText(QString::number(m_values.logRecycleInterval));
    m_pMaxSize->setText(QString::number(m_values.logMaxSize));
    if (!Select(m_pTraceLevel, m_values.logTraceLevel))
        KVN_LOG(LOG_TRACE, "Failed to set log trace level.");
    m_pAppend->setChecked(m_values.appendLog != 0);
    m_pActivate->setChecked(m_values.activateLogging != 0);
}

void CKvnSvcMgrSvcPropertyPage::SetEventReporting()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::SetEventReporting");
    if (!Select(m_pEventLevel, m_values.eventLogLevel))
        KVN_LOG(LOG_TRACE, "Failed to set event log level.");
}

void CKvnSvcMgrSvcPropertyPage::SetShutdownRecovery()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::SetShutdownRecovery");
    if (!Select(m_pShutdown, m_values.shutdownOption))
        KVN_LOG(LOG_TRACE, "Failed to set shutdown option.");
    if (!Select(m_pRecovery, m_values.recoveryOption))
        KVN_LOG(LOG_TRACE, "Failed to set recovery option.");
}

bool CKvnSvcMgrSvcPropertyPage::StoreRegistryData()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::StoreRegistryData");
    // Only an administrator may change the service's key; values that could
    // not be read are never written back as defaults.
    const uint32_t rc = !m_bAdmin || m_bValuesUnavailable ? KEY_ACCESS_DENIED
                                                          : OpenKey(*m_context.keys, svc::kParametersKey);
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service manager registry open failed. nRet: %u", rc);
        // A refusal is only logged here, without a box; a missing or damaged key does get one.
        if (rc != KEY_ACCESS_DENIED)
            ShowBox(QMessageBox::Critical, "KORVANE Service Manager registry open failed, rc: " + std::to_string(rc));
        return false;
    }
    // Writes all nine values, changed or not, and goes on after a failed one; such a failure
    // reaches the log but not the result.
    for (const ValueField& value : kValueFields) {
        if (!m_context.keys->SetDword(KeyRoot::Machine, svc::kParametersKey, value.name, m_values.*value.field))
            KVN_LOG(LOG_ERROR, "RegSetValueEx failed for %s. nRet: %u", value.name, LastKeyError());
    }
    return true;
}

// The event source lies under its own key, apart from the parameters, so it has its own rights
// check and its own open test. True also covers a failed write, which is only logged.
bool CKvnSvcMgrSvcPropertyPage::SetEventTypesSupported()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrSvcPropertyPage::SetEventTypesSupported");
    if (!m_bAdmin) {
        KVN_LOG(LOG_ERROR, "Current user does not have Administrator authority.  Cannot change event logging options.");
        ShowBox(QMessageBox::Critical,
                "You do not have sufficient authority to change the KORVANE Service event logging options.");
        return false;
    }
    const uint32_t rc = OpenKey(*m_context.keys, svc::kEventSourceKey);
    if (rc != KEY_OK) {
        KVN_LOG(LOG_ERROR, "Service registry open failed. nRet: %u", rc);
        if (rc != KEY_ACCESS_DENIED)
            ShowBox(QMessageBox::Critical, "KORVANE Service registry open failed, rc: " + std::to_string(rc));
        return false;
    }
    // The level is a list position, while the event source takes a set of bits: level 2 becomes 3,
    // level 5 becomes 31.
    if (!m_context.keys->SetDword(KeyRoot::Machine, svc::kEventSourceKey, "TypesSupported",
                                  TypesSupportedOf(m_values.eventLogLevel)))
        KVN_LOG(LOG_ERROR, "RegSetValueEx failed for TypesSupported. nRet: %u", LastKeyError());
    return true;
}
