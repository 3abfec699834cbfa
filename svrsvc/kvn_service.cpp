/*
 * Reads the service's command line and keys, registers and removes the service with the service
 * layer, hands its main routine to the dispatcher and answers control codes. GetServiceParameters
 * fills m_params from the Parameters key and ApplyLogSettings then carries those values to the
 * log, so the reading has to come first; a user control repeats both while the service runs. Two
 * locks guard what threads share: m_paramsLock the parameters, m_statusLock the status. Each is
 * held just for a copy or an assignment, never across a call to the key store or the service
 * layer.
 */
#include "svrsvc/kvn_service.h"

#include "acp/acp.h"
#include "log/log_file.h"
#include "log/log_levels.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/event_log.h"
#include "platform/thread_id.h"

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <thread>

namespace kvn::svc {
namespace {

// The Parameters values in the order they are read.
struct DwordParameter {
    const char* name;
    // A pointer to member, so one loop can fill every field: a new DWORD value needs its field in
    // ServiceParameters and a row in the table below, and no further reading code.
    uint32_t ServiceParameters::*field;
};
const DwordParameter kDwordParameters[] = {
    {"LogTraceLevel", &ServiceParameters::logTraceLevel},
    {"LogRecycleInterval", &ServiceParameters::logRecycleInterval},
    {"LogMaxSize", &ServiceParameters::logMaxSize},
    {"ActivateLogging", &ServiceParameters::activateLogging},
    {"AppendLog", &ServiceParameters::appendLog},
    {"PopupOff", &ServiceParameters::popupOff},
    {"EventLogLevel", &ServiceParameters::eventLogLevel},
    {"ShutdownOption", &ServiceParameters::shutdownOption},
    {"RecoveryOption", &ServiceParameters::recoveryOption},
};

// The longest string value the host keeps (its fields' sizes less the
// terminating zero).
constexpr size_t kMaxPath = 259;
constexpr size_t kMaxObjectName = 39;

// The limit counts bytes and leaves out the terminating zero: with kMaxPath a 300-byte path keeps
// its first 259 bytes, and one of 259 passes whole.
std::string Cut(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

// For the trace line in SetStatus. A state outside the list gives an empty string, never null, as
// the result goes straight to a %s.
const char* StateText(uint32_t state)
{
    switch (state) {
    case scm::SERVICE_STOPPED: return "SERVICE_STOPPED";
    case scm::SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case scm::SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case scm::SERVICE_RUNNING: return "SERVICE_RUNNING";
    case scm::SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case scm::SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case scm::SERVICE_PAUSED: return "SERVICE_PAUSED";
    default: return "";
    }
}

} // namespace

// The %1 in a text stands for the first string given to ReportServiceEvent, so an event whose text
// has one must be reported with a string. The source name here has to be the one
// ReportServiceEvent uses.
void RegisterServiceMessages()
{
    scm::RegisterEventMessages(kServiceName,
                               {
                                   {EVMSG_INSTALLED, "The %1 service was installed."},
                                   {EVMSG_REMOVED, "The %1 service was removed."},
                                   {EVMSG_NOTREMOVED, "Severity=Informational\nThe %1 service could not be removed."},
                                   {EVMSG_CTRLHANDLERNOTINSTALLED,
                                    "Severity=Informational\nThe control handler could not be installed."},
                                   {EVMSG_FAILEDINIT, "The initialization process failed. %1"},
                                   {EVMSG_STARTED, "The service was started."},
                                   {EVMSG_BADREQUEST, "The service received an unsupported request."},
                                   {EVMSG_DEBUG, "Debug: %1"},
                                   {EVMSG_STOPPED, "The service was stopped."},
                                   {EVMSG_RESTARTLIMIT, "%1"},
                               });
}

// Shifts the stored level onto the log's own scale: 0 becomes LOG_LEVEL_PRIORITY and 5 becomes
// LOG_LEVEL_PRIORITY + 5. From 6 on the value is out of range and falls back to LOG_LEVEL_ERROR.
// The parameter is unsigned, so no negative level can slip below the scale.
int TraceLevelToLevelIndex(uint32_t logTraceLevel)
{
    return logTraceLevel <= 5 ? static_cast<int>(logTraceLevel) + LOG_LEVEL_PRIORITY : LOG_LEVEL_ERROR;
}

CKvnService::CKvnService(std::string programPath, KeyStore& keys, scm::ServiceLayer& layer, std::FILE* out,
                         ServicePauses pauses)
    : m_keys(keys)
    , m_layer(layer)
    , m_pOut(out)
    , m_strProgramPath(Cut(std::move(programPath), kMaxPath))
    , m_pauses(pauses)
{
    // The status is complete before anything can report it: stopped, with stop as the one control
    // accepted. SetStatus later changes the state alone.
    m_status.serviceType = 0x10;
    m_status.currentState = scm::SERVICE_STOPPED;
    m_status.controlsAccepted = scm::SERVICE_ACCEPT_STOP;
}

// The wake-up listener leaves the old clock before the pointer changes; otherwise the old clock
// would keep a listener that this object no longer removes.
void CKvnService::SetClock(Clock& clock)
{
    m_pClock->removeListener(&m_clockWake);
    m_pClock = &clock;
    m_pClock->addListener(&m_clockWake);
}

// A set m_sleep takes the place of the real wait, so callers such as Version can run without
// spending the time.
void CKvnService::Sleep(uint32_t ms) const
{
    if (m_sleep)
        m_sleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Looks at the first argument alone, without regard to case, and ignores any after it. With no
// argument the mode is Service. An unknown argument returns false and leaves m_eMode as it was, so
// the caller has to check the result before using the mode.
bool CKvnService::ParseCommandLine(int argc, char** argv)
{
    DebugMessage("Entering CKvnService::ParseCommandLine()");
    bool ok = true;
    if (argc < 2) {
        m_eMode = Mode::Service;
        DebugMessage("No command line arguments. Assuming Start.");
    } else if (::strcasecmp(argv[1], "-v") == 0) {
        m_eMode = Mode::Version;
        DebugMessage("Found -v command line parameter");
    } else if (::strcasecmp(argv[1], "-i") == 0) {
        m_eMode = Mode::Install;
        DebugMessage("Found -i command line parameter");
    } else if (::strcasecmp(argv[1], "-u") == 0) {
        m_eMode = Mode::Uninstall;
        DebugMessage("Found -u command line parameter");
    } else {
        DebugMessage("Found no valid command line parameters");
        ok = false;
    }
    DebugMessage("Exiting  CKvnService::ParseCommandLine()");
    return ok;
}

bool CKvnService::GetServiceParameters()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::GetServiceParameters");
    std::fprintf(m_pOut, "Entering CKvnService::GetServiceParameters\n");
    if (m_keys.KeyExists(KeyRoot::Machine, kServiceKey)) {
        m_keys.GetDword(KeyRoot::Machine, kServiceKey, "Start", m_keyValues.start);
        m_keys.GetDword(KeyRoot::Machine, kServiceKey, "Type", m_keyValues.type);
        m_keys.GetDword(KeyRoot::Machine, kServiceKey, "ErrorControl", m_keyValues.errorControl);
        std::string text;
        if (m_keys.GetString(KeyRoot::Machine, kServiceKey, "ImagePath", text))
            m_keyValues.imagePath = Cut(text, kMaxPath);
        if (m_keys.GetString(KeyRoot::Machine, kServiceKey, "ObjectName", text))
            m_keyValues.objectName = Cut(text, kMaxObjectName);
        std::fprintf(m_pOut, "Start:         %u\n", m_keyValues.start);
        std::fprintf(m_pOut, "Type:          %u\n", m_keyValues.type);
        std::fprintf(m_pOut, "Error Control: %u\n", m_keyValues.errorControl);
        std::fprintf(m_pOut, "ObjectName:    %s\n", m_keyValues.objectName.c_str());
    }
    // Opened as a whole: a key whose values file does not load is not open.
    if (std::vector<std::string> names; !m_keys.EnumValues(KeyRoot::Machine, kParametersKey, names)) {
        KVN_LOG(LOG_ERROR, "Service parameters registry open failed. nRet: %d", KeyStore::LastError());
        return false;
    }
    // Works on a copy of the current parameters and puts it in place at the end, so other threads
    // see the old set or the new one, never a mixture. The return above leaves m_params untouched.
    ServiceParameters params = Parameters();
    // Unlike the numbers below, the name does not outlive its value: when LogFileName cannot be
    // read the name ends up empty.
    params.logFileName.clear();
    std::string name;
    if (m_keys.GetString(KeyRoot::Machine, kParametersKey, "LogFileName", name))
        params.logFileName = Cut(name, kMaxPath);
    else
        KVN_LOG(LOG_ERROR, "RegQueryValueEx failed for LogFileName. nRet: %d", KeyStore::LastError());
    for (const DwordParameter& p : kDwordParameters) {
        uint32_t value = 0;
        if (!m_keys.GetDword(KeyRoot::Machine, kParametersKey, p.name, value)) {
            KVN_LOG(LOG_ERROR, "RegQueryValueEx failed for %s. nRet: %d", p.name, KeyStore::LastError());
            // A value that cannot be read keeps what m_params held and does not fail the load. If
            // LogMaxSize is gone from the key at a reload, the size from the previous load stays
            // in force.
            continue;
        }
        params.*p.field = value;
        // The value says whether popups are off, so 0 is logged as On and anything else as Off.
        if (p.field == &ServiceParameters::popupOff)
            KVN_LOG(LOG_TRACE, "Service status popup set to %s", value == 0 ? "On" : "Off");
    }
    {
        std::lock_guard lock(m_paramsLock);
        m_params = std::move(params);
    }
    std::fprintf(m_pOut, "Exiting  CKvnService::GetServiceParameters\n");
    return true;
}

// Adds an event to the failed load when the key is damaged, naming the kept file if there is one.
// Other failures return false with no event, having been logged by GetServiceParameters.
bool CKvnService::InitService()
{
    if (GetServiceParameters())
        return true;
    if (KeyStore::LastError() == KeyStore::kDamagedKey) {
        const std::string kept = m_keys.DamagedFile(KeyRoot::Machine, kParametersKey);
        std::string text = "The values of the service's Parameters key do not load";
        text += kept.empty() ? "." : "; the damaged file is kept as " + kept + ".";
        ReportServiceEvent(scm::EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT, text.c_str());
    }
    return false;
}

bool CKvnService::StoreLogFileName()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::StoreLogFileName");
    std::fprintf(m_pOut, "Entering CKvnService::StoreLogFileName\n");
    if (!m_keys.KeyExists(KeyRoot::Machine, kParametersKey)) {
        KVN_LOG(LOG_ERROR, "Service parameters registry open failed. nRet: %d", KeyStore::LastError());
        return false;
    }
    // Without a log manager the path is empty, and an empty LogFileName is what gets stored.
    std::string path = s_pLogMgr ? s_pLogMgr->m_strServiceLog : std::string();
    std::error_code ec;
    if (!path.empty()) {
        // Made absolute so that the stored name does not depend on the working directory: with
        // /opt/k as that directory, log/../svc.log is stored as /opt/k/svc.log. If this fails, the
        // path is stored as the log manager gave it.
        const std::filesystem::path full = std::filesystem::absolute(path, ec);
        if (!ec)
            path = full.lexically_normal().string();
    }
    path = Cut(path, kMaxPath);
    {
        std::lock_guard lock(m_paramsLock);
        // Set before the key is written, so the running service knows its log file even when the
        // write below fails.
        m_params.logFileName = path;
    }
    if (!m_keys.SetString(KeyRoot::Machine, kParametersKey, "LogFileName", path)) {
        KVN_LOG(LOG_ERROR, "Failed to store service log file name in registry. nRet: %d", KeyStore::LastError());
        return false;
    }
    return true;
}

// Returns a copy, so a caller works on one consistent set while a reload may replace m_params.
ServiceParameters CKvnService::Parameters() const
{
    std::lock_guard lock(m_paramsLock);
    return m_params;
}

// Opens or closes nothing itself but passes the two switches to the log manager, then sets the
// level and limits on the log file if there is one. Only the call at program start writes the file
// name back to the key; a reload leaves the key alone.
bool CKvnService::ApplyLogSettings(bool atProgramStart)
{
    const ServiceParameters params = Parameters();
    if (s_pLogMgr)
        s_pLogMgr->Open(LOGKIND_SERVICE, params.activateLogging != 0, params.appendLog != 0);
    if (CLogFile* log = s_pLogFile) {
        log->SetLevel(TraceLevelToLevelIndex(params.logTraceLevel));
        // Limited before the cast, since the log takes a signed value: a stored 0xFFFFFFFF becomes
        // 2147483647, where a plain cast would give -1.
        log->SetMaxSize(static_cast<int32_t>(std::min<uint32_t>(params.logMaxSize, 0x7FFFFFFF)));
        log->SetRecycleInterval(static_cast<int32_t>(std::min<uint32_t>(params.logRecycleInterval, 0x7FFFFFFF)));
        log->ResetRecycleCountdown();
    }
    return atProgramStart ? StoreLogFileName() : true;
}

// False also when the service manager itself cannot be opened. The error stays in a local, so
// asking does not disturb m_nLastError.
bool CKvnService::IsInstalled()
{
    DebugMessage("Entering CKvnService::IsInstalled()");
    uint32_t error = 0;
    bool installed = false;
    if (auto scm = m_layer.OpenSCManager(true, error))
        installed = scm->OpenService(kServiceName, scm::SERVICE_QUERY_CONFIG, error) != nullptr;
    DebugMessage("Exiting  CKvnService::IsInstalled()");
    return installed;
}

bool CKvnService::Install()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Install");
    auto scm = m_layer.OpenSCManager(true, m_nLastError);
    if (!scm)
        return false;
    scm::Config config;
    config.serviceType = 0x110;
    config.startType = scm::SERVICE_DEMAND_START;
    config.errorControl = 1;
    config.imagePath = m_strProgramPath;
    config.displayName = kDisplayName;
    config.objectName = scm::kLocalSystemAccount;
    // m_nLastError holds the service layer's code from here, but the key store's error if the
    // event source values below fail. Those values are written before the installed event is
    // reported under that source.
    if ((m_nLastError = scm->CreateService(kServiceName, config)) != scm::ERROR_OK)
        return false;
    if (!m_keys.SetString(KeyRoot::Machine, kEventSourceKey, "EventMessageFile", m_strProgramPath)
        || !m_keys.SetDword(KeyRoot::Machine, kEventSourceKey, "TypesSupported", 7)) {
        m_nLastError = static_cast<uint32_t>(KeyStore::LastError());
        return false;
    }
    ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, kServiceName);
    return true;
}

bool CKvnService::Uninstall()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Uninstall");
    DebugMessage("Entering CKvnService::Uninstall()");
    bool removed = false;
    if (auto scm = m_layer.OpenSCManager(true, m_nLastError)) {
        if (auto service = scm->OpenService(kServiceName, scm::SERVICE_DELETE, m_nLastError)) {
            m_nLastError = service->DeleteService();
            removed = m_nLastError == scm::ERROR_OK;
            // Reported only once the service has been opened, with success and failure each having
            // their own event. When either open fails, no event is written and the result is
            // simply false.
            ReportServiceEvent(removed ? scm::EVENTLOG_INFORMATION_TYPE : scm::EVENTLOG_ERROR_TYPE,
                               removed ? EVMSG_REMOVED : EVMSG_NOTREMOVED, kServiceName);
        }
    }
    DebugMessage("Exiting  CKvnService::Uninstall()");
    return removed;
}

bool CKvnService::Version()
{
    DebugMessage("Entering CKvnService::Version()");
    std::fprintf(m_pOut, "%s Version %d\n", kServiceName, static_cast<int>(CAcp::GetSvcVersion()));
    // Both formats take exactly the service name, so the choice between them leaves the arguments
    // the same.
    std::fprintf(m_pOut, IsInstalled() ? "Service %s is installed\n" : "Service %s is not installed\n", kServiceName);
    Sleep(3000);
    DebugMessage("Exiting  CKvnService::Version()");
    return true;
}

uint32_t CKvnService::StartService()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::StartService");
    KVN_LOG(LOG_TRACE, "Calling StartServiceCtrlDispatcher()");
    // The callback holds this object's plain pointer, so the object must outlive the dispatcher's
    // use of it.
    const uint32_t error = m_layer.StartServiceCtrlDispatcher(kServiceName, [this] { ServiceMain(); });
    if (error != scm::ERROR_OK)
        KVN_LOG(LOG_ERROR, "StartServiceCtrlDispatcher error: %d", static_cast<int>(error));
    return error;
}

void CKvnService::ReportServiceEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                                     const char* text3)
{
    std::vector<std::string> strings;
    // Null texts are left out and later ones move up: with text1 null and text2 given, text2
    // becomes the first string and fills %1.
    for (const char* text : {text1, text2, text3}) {
        if (text)
            strings.emplace_back(text);
    }
    m_layer.ReportEvent(kServiceName, type, eventId, strings);
}

// The text is a printf format, so anything that may contain a percent sign has to be passed as an
// argument to %s.
void CKvnService::DebugMessage(const char* format, ...)
{
    char line[1024];
    int used = std::snprintf(line, sizeof line, "[%s](%lu): ", kServiceName,
                             static_cast<unsigned long>(kvn::CurrentThreadId()));
    if (used < 0)
        used = 0;
    va_list args;
    va_start(args, format);
    const int text = std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would need, not what fitted, so the sum can pass
    // the buffer's end. With a 30-byte prefix and a 2000-byte text it is 2030; the limit below
    // makes it 1022, leaving bytes 1022 and 1023 for the line feed and the zero. A negative result
    // counts as no text.
    size_t length = static_cast<size_t>(used) + (text > 0 ? static_cast<size_t>(text) : 0);
    // The line feed takes the last byte of a cut line.
    length = std::min(length, sizeof line - 2);
    line[length] = '\n';
    line[length + 1] = '\0';
    std::fputs(line, stderr);
}

// Any ShutdownOption but 0 asks for the fast shutdown. The option is read at the moment of the
// stop, so a reload before it counts.
bool CKvnService::OnStop()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::OnStop");
    if (Parameters().shutdownOption != 0) {
        KVN_LOG(LOG_TRACE, "Requesting a fast shutdown per the KORVANE Server Shutdown Option.");
        return Shutdown(true);
    }
    return Shutdown(false);
}

bool CKvnService::ReinitService()
{
    if (!GetServiceParameters())
        return false;
    return ApplyLogSettings(false);
}

// 129 is the one user code acted on: it reloads the parameters and applies them to the log. Any
// other code returns false, which Handler reports as an unsupported request.
bool CKvnService::OnUserControl(uint32_t code)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::OnUserControl");
    if (code != 129) {
        KVN_LOG(LOG_ERROR, "Received an unknown User Control OpCode: %d", static_cast<int>(code));
        return false;
    }
    if (!ReinitService()) {
        KVN_LOG(LOG_ERROR, "Failed to obtain KORVANE Service registry parameters.");
        return false;
    }
    return true;
}

void CKvnService::Handler(uint32_t control)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::Handler");
    switch (control) {
    case scm::SERVICE_CONTROL_STOP:
        KVN_LOG(LOG_TRACE, "Received SERVICE_CONTROL_STOP notification.");
        // The pending state goes out before OnStop, so the service manager learns of the stop
        // before the shutdown work begins.
        SetStatus(scm::SERVICE_STOP_PENDING);
        OnStop();
        ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
        break;
    case scm::SERVICE_CONTROL_PAUSE:
        KVN_LOG(LOG_TRACE, "Received SERVICE_CONTROL_PAUSE notification.");
        ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG, "SERVICE_CONTROL_PAUSE");
        break;
    case scm::SERVICE_CONTROL_CONTINUE:
        KVN_LOG(LOG_TRACE, "Received SERVICE_CONTROL_CONTINUE notification.");
        ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG, "SERVICE_CONTROL_CONTINUE");
        break;
    case scm::SERVICE_CONTROL_INTERROGATE:
        KVN_LOG(LOG_TRACE, "Received SERVICE_CONTROL_INTERROGATE notification.");
        ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG, "SERVICE_CONTROL_INTERROGATE");
        break;
    case scm::SERVICE_CONTROL_SHUTDOWN:
        KVN_LOG(LOG_TRACE, "Received SERVICE_CONTROL_SHUTDOWN notification.");
        OnShutdown();
        ReportServiceEvent(scm::EVENTLOG_INFORMATION_TYPE, EVMSG_DEBUG, "SERVICE_CONTROL_SHUTDOWN");
        break;
    default:
        // Codes below 128 never reach OnUserControl. A 129 whose reload fails ends in the same
        // event as an unknown code; the log tells the two apart.
        if (control >= 128 && OnUserControl(control))
            KVN_LOG(LOG_TRACE, "Successfully processed SERVICE_CONTROL_USER notification.");
        else
            ReportServiceEvent(scm::EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
        break;
    }
    KVN_LOG(LOG_TRACE, "Updating status (%lu, %lu)", static_cast<unsigned long>(m_hStatus.load()),
            static_cast<unsigned long>(CurrentState()));
    // Every control ends with a status report, even one that changed nothing, which is how an
    // interrogate gets its answer.
    ReportStatus();
}

uint32_t CKvnService::CurrentState()
{
    std::lock_guard<std::mutex> g(m_statusLock);
    return m_status.currentState;
}

bool CKvnService::ReportStatus()
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::ReportStatus");
    scm::Status status;
    {
        std::lock_guard<std::mutex> g(m_statusLock);
        // Copied under the lock and sent after it is released, so a slow service layer does not
        // hold up CurrentState or SetStatus.
        status = m_status;
    }
    if (!m_layer.SetServiceStatus(m_hStatus, status)) {
        KVN_LOG(LOG_ERROR, "::SetServiceStatus call failed, rc: %d", static_cast<int>(scm::ERROR_NOT_ACTIVE));
        return false;
    }
    KVN_LOG(LOG_STATE, "::SetServiceStatus call successful");
    return true;
}

bool CKvnService::SetStatus(uint32_t state)
{
    KVN_TRACE(TRACE_MASK_SERVICE, "CKvnService::SetStatus");
    KVN_LOG(LOG_TRACE, "Service status set to: %s", StateText(state));
    {
        // The inner block must end before ReportStatus, which takes the same lock: a std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(m_statusLock);
        m_status.currentState = state;
    }
    return ReportStatus();
}

} // namespace kvn::svc
