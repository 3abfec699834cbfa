#pragma once
// CSessionAttrDlg: the modal "Session Properties" dialog of one host
// session: name, session type with the protocol dialog behind it, class,
// user and script access, enabled. It edits a working copy of the session;
// exec() ends Accepted only after the checks passed and the working copy
// was written into the caller's session. A new type cannot be saved before
// its protocol dialog was confirmed.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class CHostCfg;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CSessionAttrDlg : public QDialog {
public:
    static constexpr int IDD = 146;
    static constexpr int IDC_NAME = 1019;
    static constexpr int IDC_TYPE = 1020;
    static constexpr int IDC_OPTIONS = 1021;
    static constexpr int IDC_CLASS = 1022;
    static constexpr int IDC_SHARED = 1023;
    static constexpr int IDC_EXCLUSIVE = 1024;
    static constexpr int IDC_SCRIPT_NONE = 1025;
    static constexpr int IDC_SCRIPT_UNLIMITED = 1026;
    static constexpr int IDC_ENABLED = 1027;
    static constexpr size_t kMaxName = 24;
    static constexpr uint32_t IDS_NAME_BLANK = 25003;
    static constexpr uint32_t IDS_PROTOCOL_INCOMPLETE = 25004;
    static constexpr uint32_t IDS_CONNECTION_INCOMPLETE = 25005;

    // isNew: mode 1 (a new session, OK disabled until a protocol dialog was
    // confirmed); otherwise mode 2, editing the session as it is stored.
    CSessionAttrDlg(CHostCfg& host, bool isNew, QWidget* parent = nullptr);
    ~CSessionAttrDlg() override;

    void SetHost(const CHostCfg& host);
    void GetHost(CHostCfg& host) const;
    const CHostCfg& WorkingHost() const { return *m_pHost; }

    void OnInitDialog();
    void OnSelchangeSessionType();
    void OnSessionEnabled();
    void OnSessionOptions();
    bool OnOK();

    bool DDV_SessionName(const std::string& name);
    void DDV_ClassName(std::string& className);
    bool DDV_Protocol();
    bool DDV_SessionType(bool enabled);

    QLineEdit* NameEdit() const { return m_pName; }
    QComboBox* TypeList() const { return m_pType; }
    QPushButton* PropertiesButton() const { return m_pOptions; }
    QComboBox* ClassList() const { return m_pClass; }
    QRadioButton* SharedRadio() const { return m_pShared; }
    QRadioButton* ExclusiveRadio() const { return m_pExclusive; }
    QRadioButton* ScriptNoneRadio() const { return m_pScriptNone; }
    QRadioButton* ScriptUnlimitedRadio() const { return m_pScriptUnlimited; }
    QCheckBox* EnabledCheck() const { return m_pEnabled; }
    QPushButton* OkButton() const { return m_pOk; }

    uint32_t m_nMode = 1;
    std::string m_strName;
    std::string m_strClass;
    bool m_bEnabled = true;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    // The connection's COM port when it is a direct serial line; 0 otherwise.
    uint32_t SerialPort() const;
    template <class Dialog, class Protocol>
    void RunProtocolDialog(Dialog& dialog, uint32_t type, bool setType);

    CHostCfg& m_rTarget;
    std::unique_ptr<CHostCfg> m_pHost;
    bool m_bInitDone = false;
    bool m_bOpenedEnabled = true;
    QLineEdit* m_pName = nullptr;
    QComboBox* m_pType = nullptr;
    QPushButton* m_pOptions = nullptr;
    QComboBox* m_pClass = nullptr;
    QRadioButton* m_pShared = nullptr;
    QRadioButton* m_pExclusive = nullptr;
    QRadioButton* m_pScriptNone = nullptr;
    QRadioButton* m_pScriptUnlimited = nullptr;
    QCheckBox* m_pEnabled = nullptr;
    QPushButton* m_pOk = nullptr;
};
