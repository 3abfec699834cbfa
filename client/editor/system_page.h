#pragma once
// The server sheet's "General" page: the message of the day, the server
// name, time acquisition at start-up and its properties, the system log and
// the COM ports scripts may use. It edits working copies of the start-up,
// time acquisition and system log settings that reach the configuration
// only through the page's OK.
#include "client/editor/kvn_property_sheet.h"

#include <array>
#include <memory>
#include <string>

class CConfiguredSubsystems;
class CLogCfg;
class CStartupCfg;
class CSysCfg;
class CTimeAcqCfg;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

class CSystemPropertyPage : public CKvnSheetPage {
public:
    static constexpr int IDD = 178;
    static constexpr int IDC_MOTD = 1286;
    static constexpr int IDC_TIME_PROP = 1287;
    static constexpr int IDC_COM_PORTS = 1288;
    static constexpr int IDC_LOG_PROP = 1291;
    static constexpr int IDC_TIME_START = 1302;
    static constexpr int IDC_LOG_ACTIVE = 1303;
    static constexpr int IDC_SERVER_NAME = 1352;
    static constexpr size_t kMaxMotd = 256;
    static constexpr size_t kMaxServerName = 24;
    static constexpr int kStartupRows = 6;

    explicit CSystemPropertyPage(QWidget* parent = nullptr);
    ~CSystemPropertyPage() override;

    void OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;
    void OnLogActive();
    void OnTimeStart();
    // "Ports...": the script COM ports dialog commits or restores by itself.
    void OnComPort();
    void OnLogProp();
    void OnTimeProp();

    // The working copies (valid after OnInitDialog).
    const CStartupCfg& StartupCopy() const { return *m_pStartup; }
    const CTimeAcqCfg& TimeAcqCopy() const { return *m_pTimeAcq; }
    const CLogCfg& LogCopy() const { return *m_pLog; }

    QPlainTextEdit* MotdEdit() const { return m_pMotd; }
    QLineEdit* ServerNameEdit() const { return m_pServerName; }
    QCheckBox* TimeStartCheck() const { return m_pTimeStart; }
    QCheckBox* LogActiveCheck() const { return m_pLogActive; }
    QPushButton* LogPropButton() const { return m_pLogProp; }
    QPushButton* TimePropButton() const { return m_pTimeProp; }
    QPushButton* PortsButton() const { return m_pPorts; }

private:
    // The start-up flags in the order of the hidden rows.
    std::array<bool*, kStartupRows> StartupFlags(CStartupCfg& startup) const;

    CSysCfg* m_pSys = nullptr;
    CConfiguredSubsystems* m_pSubsystems = nullptr;
    std::unique_ptr<CStartupCfg> m_pStartup;
    std::unique_ptr<CTimeAcqCfg> m_pTimeAcq;
    std::unique_ptr<CLogCfg> m_pLog;
    // The texts as the two edits showed them when the page opened: an edit
    // left as it was keeps the stored bytes.
    QString m_shownMotd;
    QString m_shownServerName;
    QPlainTextEdit* m_pMotd = nullptr;
    QLineEdit* m_pServerName = nullptr;
    QCheckBox* m_pTimeStart = nullptr;
    QPushButton* m_pTimeProp = nullptr;
    QCheckBox* m_pLogActive = nullptr;
    QPushButton* m_pLogProp = nullptr;
    QPushButton* m_pPorts = nullptr;
    // The hidden start-up rows: Continue and Shutdown of each.
    std::array<QRadioButton*, kStartupRows> m_pContinue{};
    std::array<QRadioButton*, kStartupRows> m_pShutdown{};
};
