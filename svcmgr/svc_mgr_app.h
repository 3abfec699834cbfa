#pragma once
// CKvnSvcMgrApp: the service manager program. Without switches one running
// copy per user (a second start brings the first one's sheet forward and
// ends), one modal sheet, the end when it closes; with the switches S, P or
// B no window and no single-instance test: the service is started or
// stopped and the program ends.
#include "basui/ui/app_instance.h"
#include "svcmgr/svc_mgr_page.h"
#include "svcmgr/svc_mgr_settings.h"

#include <memory>
#include <string>
#include <vector>

class CKvnHelp;
class CKvnSvcMgrGenPropertyPage;
class CKvnSvcMgrPropertySheet;
class CKvnSvcMgrSvcPropertyPage;
class CLogMgr;

class CKvnSvcMgrApp {
public:
    // The application state.
    enum : int { STATE_NONE = 0, STATE_SINGLE = 1, STATE_INIT = 2, STATE_SHUTTING = 3, STATE_SHUT = 4 };

    // keys and layer: the machine's key store and service-control layer (a
    // test hands in its own). instanceFolder: where the single-instance lock
    // and activation socket live (the user's runtime folder).
    CKvnSvcMgrApp(kvn::KeyStore& keys, kvn::scm::ServiceLayer& layer, std::string instanceFolder);
    ~CKvnSvcMgrApp();
    CKvnSvcMgrApp(const CKvnSvcMgrApp&) = delete;
    CKvnSvcMgrApp& operator=(const CKvnSvcMgrApp&) = delete;

    // The context the pages share; tests shorten its pauses before InitInstance.
    kvn::svcmgr::SvcMgrContext& Context() { return m_context; }

    // Everything up to the sheet's run: the command line, the single
    // instance, the pages' values, the log and banner, the pages in the
    // sheet. False when the program is to end at once.
    bool InitInstance(const std::vector<std::string>& arguments);
    // The sheet run modally, or the batch action.
    void Run();
    // The whole program: InitInstance, Run, ExitInstance; the exit code.
    int Main(const std::vector<std::string>& arguments);
    void ExitInstance();

    bool InitSvcMgr();
    bool ShutSvcMgr();
    // The version block: file version, product version and its number,
    // legal notice. False unless all three exist and the product version has
    // four parts.
    bool GetAppVersionInfo();
    // Asks the first copy to bring its sheet forward; true when none answered.
    bool ActivateOtherInstance();

    const kvn::svcmgr::CKvnSvcMgrCommandLine& CommandLine() const { return m_commandLine; }
    int State() const { return m_nState; }
    CKvnSvcMgrPropertySheet* Sheet() const { return m_pSheet.get(); }
    CKvnSvcMgrSvcPropertyPage* ServicePage() const { return m_pSvcPage.get(); }
    CKvnSvcMgrGenPropertyPage* GeneralPage() const { return m_pGenPage.get(); }
    CKvnHelp* Help() const { return m_pHelp.get(); }
    int ProductVersionNumber() const { return m_nProductVersion; }

private:
    void WriteBanner();

    kvn::svcmgr::SvcMgrContext m_context;
    std::string m_strInstanceFolder;
    kvn::svcmgr::CKvnSvcMgrCommandLine m_commandLine;
    kvn::AppInstance m_instance;
    int m_nState = STATE_NONE;
    bool m_bBatch = false;
    bool m_bStartService = false;
    bool m_bStopService = false;
    std::unique_ptr<CLogMgr> m_pLogMgr;
    // The manager's help (a window only); it outlives the sheet.
    std::unique_ptr<CKvnHelp> m_pHelp;
    std::unique_ptr<CKvnSvcMgrSvcPropertyPage> m_pSvcPage;
    std::unique_ptr<CKvnSvcMgrGenPropertyPage> m_pGenPage;
    std::unique_ptr<CKvnSvcMgrPropertySheet> m_pSheet;
    int m_nFileVersion = 0;
    int m_nProductVersion = 0;
    std::string m_strProductVersion;
    std::string m_strLegalNotice;
};
