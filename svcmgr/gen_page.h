#pragma once
// CKvnSvcMgrGenPropertyPage, the "General" page: the manager's own log, its
// path (opened with "View Log") and its five values under the product key,
// applied to the running log and read again at the manager's next start.
#include "svcmgr/svc_mgr_page.h"
#include "svcmgr/svc_mgr_settings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class CKvnSvcMgrGenPropertyPage : public CKvnSvcMgrPropertyPage {
public:
    static constexpr int IDD = 183;

    explicit CKvnSvcMgrGenPropertyPage(kvn::svcmgr::SvcMgrContext& context, QWidget* parent = nullptr);

    // Reads the five values (before the manager's log is opened).
    bool LoadRegistryData();
    bool StoreRegistryData();
    // Shows the values and applies them to the manager's log.
    bool SetLogValues();
    void OnSvcMgrViewLogButton();

    const kvn::svcmgr::SvcMgrLogValues& Values() const { return m_values; }

    QLineEdit* m_pLogFile = nullptr;
    QPushButton* m_pViewLog = nullptr;
    QComboBox* m_pTraceLevel = nullptr;
    QLineEdit* m_pRecycle = nullptr;
    QLineEdit* m_pMaxSize = nullptr;
    QCheckBox* m_pActivate = nullptr;
    QCheckBox* m_pAppend = nullptr;

protected:
    bool OnInitDialog() override;

private:
    void Build();
    void OnSvcMgrActivateLog();
    void OnSvcMgrAppendLog();
    void OnChangeLogRecycleInterval();
    void OnChangeLogMaxSize();
    void OnSelChangeTraceLevel(int index);

    kvn::svcmgr::SvcMgrLogValues m_values;
    // The key could not be read for want of access: the controls show nothing.
    bool m_bValuesUnavailable = false;
};
