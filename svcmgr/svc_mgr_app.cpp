/*
 * Runs the service manager from start to exit, either as a window or as a batch command. Main
 * calls InitInstance, then Run, then ExitInstance, and turns a batch failure kept in m_context
 * into the exit code. The pages load their settings before the log opens, so messages from that
 * time wait in m_context.pendingLog. The switches decide whether Run shows the sheet or calls the
 * service page directly.
 */
#include "svcmgr/svc_mgr_app.h"

#include "acp/acp.h"
#include "basui/kvn_os.h"
#include "basui/ui/kvn_help.h"
#include "log/log_file.h"
#include "log/log_levels.h"
#include "log/log_mgr.h"
#include "log/trace.h"
#include "platform/version_block.h"
#include "svcmgr/gen_page.h"
#include "svcmgr/svc_mgr_sheet.h"
#include "svcmgr/svc_page.h"
#include "svrsvc/kvn_service.h"

#include <QMessageBox>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace kvn;
using namespace kvn::svcmgr;

// keys and layer are kept as pointers, so both must outlive this object. The base directory is
// read here, so it has to be set before construction.
CKvnSvcMgrApp::CKvnSvcMgrApp(KeyStore& keys, scm::ServiceLayer& layer, std::string instanceFolder)
    : m_strInstanceFolder(std::move(instanceFolder))
{
    m_context.keys = &keys;
    m_context.layer = &layer;
    m_context.baseDirectory = CKvnOs::GetBaseDirectory();
}

CKvnSvcMgrApp::~CKvnSvcMgrApp()
{
    // The report handler captures this, so it is removed before the members go.
    KeyStore::SetDamageReport({});
    ExitInstance();
}

int CKvnSvcMgrApp::Main(const std::vector<std::string>& arguments)
{
    if (InitInstance(arguments))
        Run();
    // Also needed when InitInstance gives up, since that can happen after the pages and the log
    // exist.
    ExitInstance();
    // A batch start or stop that failed says why where its caller sees it
    // (the log holds the same line).
    if (m_context.batchFailure.empty())
        return 0;
    std::fprintf(stderr, "kvsvcmgr: %s\n", m_context.batchFailure.c_str());
    return 1;
}

bool CKvnSvcMgrApp::InitInstance(const std::vector<std::string>& arguments)
{
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    m_commandLine = CKvnSvcMgrCommandLine{};
    m_commandLine.Parse(static_cast<int>(argv.size()), argv.data());
    m_context.batch = m_commandLine.m_bBatch;

    // Batch runs skip the single-instance check, so a switch works while another manager's window
    // is open.
    if (!m_commandLine.m_bBatch) {
        int error = 0;
        switch (m_instance.Acquire(m_strInstanceFolder, kInstanceName, error)) {
        case AppInstance::Start::Failed:
            return false; // ends silently
        case AppInstance::Start::Second:
            ActivateOtherInstance();
            return false;
        case AppInstance::Start::First: {
            std::string why;
            // A failed Listen only costs activation by later starts; this instance goes on. The
            // handler checks m_pSheet because listening begins before the sheet is created.
            if (!m_instance.Listen([this] {
                    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrApp::ActivateOtherInstance");
                    KVN_LOG(LOG_PRIORITY, "Activation requested by another start of the KORVANE Service Manager.");
                    if (m_pSheet)
                        m_pSheet->BringToFront();
                }, why))
                std::fprintf(stderr, "kvsvcmgr: cannot listen on %s: %s\n", m_instance.SocketPath().c_str(),
                             why.c_str());
            break;
        }
        }
    }

    m_nState = STATE_SINGLE;
    if (!m_commandLine.m_bBatch)
        m_pHelp = std::make_unique<CKvnHelp>("kvsvcmgr.hlp");
    m_pSheet = std::make_unique<CKvnSvcMgrPropertySheet>();
    m_pSvcPage = std::make_unique<CKvnSvcMgrSvcPropertyPage>(m_context);
    m_pGenPage = std::make_unique<CKvnSvcMgrGenPropertyPage>(m_context);

    // A key whose values file does not load is named in the log (held
    // for it until it is open).
    KeyStore::SetDamageReport([this](const std::string& kept) {
        const std::string text = "A key's values file does not load: it is kept as " + kept +
                                 ", and the key can be neither read nor changed until that file is removed";
        // Loading the pages' values below can trigger this while no log file exists; the text then
        // waits until the log is open.
        if (!s_pLogFile) {
            m_context.pendingLog.push_back(text);
            return;
        }
        KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrApp::InitInstance");
        KVN_LOG(LOG_ERROR, "%s", text.c_str());
    });
    // Both pages' values before the log: the General page holds the log's.
    m_pSvcPage->AmIAdmin();
    m_pSvcPage->LoadRegistryData();
    m_pGenPage->LoadRegistryData();

    const SvcMgrLogValues& log = m_pGenPage->Values();
    m_pLogMgr = std::make_unique<CLogMgr>();
    const std::string base = m_context.baseDirectory;
    // The lambda holds its own copy of the string; with an empty base directory no source is set.
    if (!base.empty())
        m_pLogMgr->SetInstallPathSource([base]() -> std::optional<std::string> { return base; });
    m_pLogMgr->Open(LOGKIND_SVCMGR, log.activateLogging != 0, log.appendLog != 0);
    m_context.logFilePath = m_pLogMgr->m_strSvcMgrLog;
    // Only the level is applied here; size and recycle interval follow when the General page is
    // initialised and calls SetLogValues.
    if (s_pLogFile)
        s_pLogFile->SetLevel(svc::TraceLevelToLevelIndex(log.traceLevel));
    // Boxes a batch run logged before its log was open.
    for (const std::string& text : m_context.pendingLog) {
        KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrApp::InitInstance");
        KVN_LOG(LOG_ERROR, "%s", text.c_str());
    }
    m_context.pendingLog.clear();

    // Comes before the banner, which prints the texts read here. On failure a batch run only logs
    // the message, since a box would wait for someone to close it.
    if (!GetAppVersionInfo()) {
        KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrApp::InitInstance");
        KVN_LOG(LOG_PRIORITY, "KORVANE Service Manager Compile Date:   %s   %s", VersionBuildDate(), VersionBuildTime());
        const char* damaged = "KORVANE Service Manager executable damaged.  Exiting...";
        if (m_context.batch) {
            KVN_LOG(LOG_PRIORITY, "%s", damaged);
        } else {
            QMessageBox box(QMessageBox::Critical, kAppName, damaged);
            box.exec();
        }
        return false;
    }
    WriteBanner();
    // Run reads the batch flags that this call copies; without it a batch run would open the
    // sheet.
    InitSvcMgr();

    m_pSheet->SetVersionTexts(m_strProductVersion, m_strLegalNotice);
    m_pSheet->AddPages(m_pSvcPage.get(), m_pGenPage.get());
    return true;
}

void CKvnSvcMgrApp::WriteBanner()
{
    KVN_TRACE(TRACE_MASK_SVCMGR, "CKvnSvcMgrApp::InitInstance");
    // The process test waits for this row of 84 stars, so the length must match there.
    const std::string stars(84, '*');
    int major = 0, minor = 0, build = 0;
    // Parsing stops at the first character that does not fit, and missing parts stay 0:
    // "5.15.0-91" gives 5, 15 and 0, and "6.1" gives 6, 1 and 0.
    std::sscanf(CKvnOs::s_strSystemRelease.c_str(), "%d.%d.%d", &major, &minor, &build);
    KVN_LOG(LOG_PRIORITY, "%s", stars.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE Service Manager ProductVersion: %s", m_strProductVersion.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE copyright:                      %s", m_strLegalNotice.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE                                 %s", "Licensed for the operation of host consoles.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                                 %s", "Controls the KORVANE service.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                                 %s",
            "Unauthorised copying or distribution is prohibited.");
    KVN_LOG(LOG_PRIORITY, "KORVANE                                 %s", "All other rights reserved by their owners.");
    KVN_LOG(LOG_PRIORITY, "KORVANE Service Manager FileVersion:    %d", m_nFileVersion);
    KVN_LOG(LOG_PRIORITY, "KORVANE Service Manager Compile Date:   %s   %s", VersionBuildDate(), VersionBuildTime());
    KVN_LOG(LOG_PRIORITY, "KORVANE ACP Communications Version:     %u", CAcp::GetAcpVersion());
    KVN_LOG(LOG_PRIORITY, "KORVANE OS Version:                     %d %d %d %s", major, minor, build,
            CKvnOs::s_strSystemName.c_str());
    KVN_LOG(LOG_PRIORITY, "KORVANE Base Directory:                 %s", CKvnOs::GetBaseDirectory().c_str());
    KVN_LOG(LOG_PRIORITY, "%s", stars.c_str());
}

bool CKvnSvcMgrApp::GetAppVersionInfo()
{
    AppVersionInfo info;
    int product = 0;
    // Members are set only after both calls succeed, so a failure leaves them as they were.
    if (!ReadAppVersionInfo(info) || !ParseProductVersionText(info.productVersion, product))
        return false;
    m_nFileVersion = info.fileVersion;
    m_nProductVersion = product;
    m_strProductVersion = info.productVersion;
    m_strLegalNotice = info.legalCopyright;
    return true;
}

bool CKvnSvcMgrApp::ActivateOtherInstance()
{
    return !m_instance.ActivateOther();
}

bool CKvnSvcMgrApp::InitSvcMgr()
{
    m_nState = STATE_INIT;
    if (m_commandLine.m_bBatch) {
        m_bBatch = true;
        m_bStartService = m_commandLine.m_bStartService;
        m_bStopService = m_commandLine.m_bStopService;
    }
    return true;
}

void CKvnSvcMgrApp::Run()
{
    if (!m_bBatch) {
        m_pSheet->exec();
        return;
    }
    // Start is tested first and would win if both flags were set, yet the process test expects "-S
    // -P" to stop; that relies on the parser leaving only the stop flag set. With neither flag, as
    // with -B alone, nothing happens.
    if (m_bStartService)
        m_pSvcPage->StartKvnService();
    else if (m_bStopService)
        m_pSvcPage->StopKvnService();
}

bool CKvnSvcMgrApp::ShutSvcMgr()
{
    // A repeated call returns here without the pause below.
    if (m_nState == STATE_SHUT)
        return true;
    if (m_nState > STATE_SHUT)
        return false;
    m_nState = STATE_SHUTTING;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_nState = STATE_SHUT;
    return true;
}

void CKvnSvcMgrApp::ExitInstance()
{
    // Nothing was set up, for example when another instance was already running.
    if (m_nState == STATE_NONE && !m_pLogMgr)
        return;
    if (m_nState <= STATE_INIT)
        ShutSvcMgr();
    // AddPages gave the sheet raw pointers to the pages, so it is destroyed while they still
    // exist.
    m_pSheet.reset();
    m_pSvcPage.reset();
    m_pGenPage.reset();
    m_pHelp.reset();
    // The log goes last, so that it is still open while the objects above are destroyed.
    if (m_pLogMgr) {
        m_pLogMgr.reset();
        CloseLogFiles();
    }
}
