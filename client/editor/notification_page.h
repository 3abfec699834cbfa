#pragma once
// The server sheet's "Notification" page: the beeper paging settings (start
// at server start-up, the two scripts, the trigger text and the paging
// line). It edits a working copy that reaches the configuration only
// through the page's OK.
#include "client/editor/kvn_property_sheet.h"

#include <memory>

class CConfiguredSubsystems;
class CNotfBeeperCfg;
class QCheckBox;
class QLineEdit;
class QPushButton;

class CNotificationPropertyPage : public CKvnSheetPage {
public:
    static constexpr int IDD = 173;
    static constexpr int IDC_AUTOSTART = 1223;
    static constexpr int IDC_MONITOR_SCRIPT = 1226;
    static constexpr int IDC_PAGING_SCRIPT = 1227;
    static constexpr int IDC_TRIGGER = 1229;
    static constexpr int IDC_COMM = 1230;
    static constexpr size_t kMaxScript = 256;
    static constexpr size_t kMaxTrigger = 132;

    explicit CNotificationPropertyPage(QWidget* parent = nullptr);
    ~CNotificationPropertyPage() override;

    void OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;
    // Runs the serial line dialog for the paging line (no COM port choice).
    void OnCommProperties();

    // The working copy (valid after OnInitDialog).
    const CNotfBeeperCfg* WorkingCopy() const { return m_pBeeper.get(); }
    QCheckBox* AutoStartCheck() const { return m_pAutoStart; }
    QLineEdit* MonitorScriptEdit() const { return m_pMonitor; }
    QLineEdit* PagingScriptEdit() const { return m_pPaging; }
    QLineEdit* TriggerEdit() const { return m_pTrigger; }
    QPushButton* CommButton() const { return m_pComm; }

private:
    CConfiguredSubsystems* m_pSubsystems = nullptr;
    std::unique_ptr<CNotfBeeperCfg> m_pBeeper;
    QCheckBox* m_pAutoStart = nullptr;
    QLineEdit* m_pMonitor = nullptr;
    QLineEdit* m_pPaging = nullptr;
    QLineEdit* m_pTrigger = nullptr;
    QPushButton* m_pComm = nullptr;
};
