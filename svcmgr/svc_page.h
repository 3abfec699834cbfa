#pragma once
// CKvnSvcMgrSvcPropertyPage, the "Service" page: the service's status
// (refreshed every 2000 ms), Start and Stop with their polls, the start
// type, the service host's log file, the nine Parameters values, the event
// types of the service's event source and the user control 129 that tells a
// running service its log settings changed. Its start and stop also serve
// the batch mode, without a window.
#include "svcmgr/svc_mgr_page.h"
#include "svrsvc/kvn_service.h"

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTimer;

class CKvnSvcMgrSvcPropertyPage : public CKvnSvcMgrPropertyPage {
public:
    static constexpr int IDD = 182;
    static constexpr int kStatusTimer = 500;
    static constexpr int kStatusPeriodMs = 2000;
    static constexpr int kStartPolls = 10;
    static constexpr int kStopPolls = 15;
    static constexpr uint32_t kNotifyCode = 129;

    explicit CKvnSvcMgrSvcPropertyPage(kvn::svcmgr::SvcMgrContext& context, QWidget* parent = nullptr);
    ~CKvnSvcMgrSvcPropertyPage() override;

    // Set-up.
    bool AmIAdmin();
    bool LoadRegistryData();
    void OnSetActive() override;
    void RefreshServiceStatus();

    // Service control.
    void OnSvcStartButton();
    void OnSvcStopButton();
    // Start and stop; a batch run's failure is kept in the context's
    // batchFailure (an already running or stopped service is none).
    bool StartKvnService();
    bool StopKvnService();
    bool SetFirstInstanceWindow();
    bool IsServiceRunning() const { return m_strStatus == "Started"; }
    bool NotifyService();
    // Whether a start or stop poll is under way (interactive).
    bool IsPolling() const { return m_eMode != PollMode::None; }
    // The poll timer's step, taken at once (tests drive the polls by it).
    void PollNow() { OnPollTimer(); }

    // Start type.
    bool GetServiceStartupType();
    void OnAutoStartButton();
    void OnManualStartButton();
    bool CheckStartupTypeChange();
    bool ChangeServiceStartupType();

    // Log file.
    bool GetServiceLogFileName(std::string& path);
    void OnSvcViewLogButton();

    // Values.
    void SetLogValues();
    void SetEventReporting();
    void SetShutdownRecovery();
    bool StoreRegistryData();
    bool SetEventTypesSupported();

    bool ParametersChanged() const { return m_bParametersChanged; }
    void ClearParametersChanged() { m_bParametersChanged = false; }
    const kvn::svc::ServiceParameters& Values() const { return m_values; }
    const std::string& StatusText() const { return m_strStatus; }
    bool HasScm() const { return m_pScm != nullptr; }

    // The controls, for the sheet and the tests.
    QLineEdit* m_pStatus = nullptr;
    QRadioButton* m_pAutoStart = nullptr;
    QRadioButton* m_pManualStart = nullptr;
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pStop = nullptr;
    QLineEdit* m_pLogFile = nullptr;
    QPushButton* m_pViewLog = nullptr;
    QComboBox* m_pTraceLevel = nullptr;
    QLineEdit* m_pRecycle = nullptr;
    QLineEdit* m_pMaxSize = nullptr;
    QCheckBox* m_pActivate = nullptr;
    QCheckBox* m_pAppend = nullptr;
    QCheckBox* m_pPopupOff = nullptr;
    QComboBox* m_pEventLevel = nullptr;
    QComboBox* m_pShutdown = nullptr;
    QComboBox* m_pRecovery = nullptr;

protected:
    bool OnInitDialog() override;

private:
    enum class PollMode { None, Start, Stop };

    void Build();
    // Logs the reason (level 20) and keeps it as a batch run's failure.
    void Failed(const std::string& reason);
    void SetStatusText(const std::string& text);
    void EnableStartStop(bool start, bool stop);
    void SetStartType(bool automatic, bool manual);
    void BeginWait();
    void EndWait();
    // One poll of a start or stop; false when polling ends.
    bool PollStartOnce();
    bool PollStopOnce();
    void SchedulePoll(uint32_t ms);
    void OnPollTimer();
    void EndPoll();

    void OnServiceActivateLog();
    void OnServiceAppendLog();
    void OnPopupOff();
    void OnChangeLogRecycleInterval();
    void OnChangeLogMaxSize();
    void OnSelChangeTraceLevel(int index);
    void OnSelChangeEventLogLevel(int index);
    void OnSelChangeShutdownOption(int index);
    void OnSelChangeRecoveryOption(int index);

    std::unique_ptr<kvn::scm::ServiceControlManager> m_pScm;
    // The start type last read or set (2 automatic, 3 demand, 4 disabled).
    uint32_t m_nStartType = kvn::scm::SERVICE_DEMAND_START;
    bool m_bParametersChanged = false;
    // The Parameters key could not be read for want of access: the value
    // controls show nothing.
    bool m_bValuesUnavailable = false;
    // The damaged values file of the Parameters key kept aside, when its
    // values did not load; a batch start refuses then.
    std::string m_strDamagedParameters;
    std::string m_strLogFile;
    kvn::svc::ServiceParameters m_values;
    std::string m_strStatus;
    QButtonGroup* m_pStartType = nullptr;
    QTimer* m_pStatusTimer = nullptr;
    QTimer* m_pPollTimer = nullptr;
    PollMode m_eMode = PollMode::None;
    int m_nPolls = 0;
    uint32_t m_nPolledState = 0; // the state the last poll read
    bool m_bWaitCursor = false;
    std::unique_ptr<kvn::scm::ServiceHandle> m_pPollService;
};
