#pragma once
// The protocol dialogs of the 3270 family: CSesn3270CfgDlg (consoles and
// terminals on a 3270 adapter card), CVtamTerminalCfgDlg (the VTAM
// terminal) and CSesnTN3270CfgDlg (TN3270E). Each edits a working protocol
// object of its own; the Session Properties dialog copies a stored protocol
// in (SetProtocol, then mode 2) and takes the result out after OK
// (GetProtocol). In mode 1 OK stays disabled until the adapter or
// connection dialog has been confirmed.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class CProtocol3270Cfg;
class CProtocolBaseCfg;
class CProtocolTN3270Cfg;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

// Copies a protocol of the 3270 family into another, across the 3270 and
// TN3270E classes: the base fields with a copy of the connection, then
// language, screen model and flags (those the source holds).
void Copy3270Protocol(const CProtocolBaseCfg& from, CProtocolBaseCfg& to);

// What the three dialogs share: the language list, the hidden macro list,
// the screen-model radios (Model 5 never shown) and the OK button.
class C3270ProtocolDlgBase : public QDialog {
public:
    static constexpr int IDC_LANGUAGE = 1031;
    static constexpr int IDC_MACRO = 1032;
    static constexpr int IDC_MODEL2 = 1033;
    static constexpr int IDC_MODEL3 = 1034;
    static constexpr int IDC_MODEL4 = 1035;
    static constexpr int IDC_MODEL5 = 1036;

    void OnModel2() { m_nModel = 2; }
    void OnModel3() { m_nModel = 3; }
    void OnModel4() { m_nModel = 4; }
    void OnModel5() { m_nModel = 5; }

    QComboBox* LanguageList() const { return m_pLanguage; }
    QComboBox* MacroList() const { return m_pMacro; }
    QPushButton* OkButton() const { return m_pOk; }
    // The radio of model 2 to 5.
    QRadioButton* ModelRadio(uint32_t model) const;

    uint32_t m_nMode = 1;
    uint32_t m_nModel = 2;

    // The protocol is copied into the dialog's working copy before it runs
    // and out of it after OK.
    void SetProtocol(const CProtocolBaseCfg& protocol);
    void GetProtocol(CProtocolBaseCfg& protocol) const;

protected:
    explicit C3270ProtocolDlgBase(QWidget* parent) : QDialog(parent) {}
    virtual CProtocolBaseCfg& WorkingProtocol() const = 0;
    // Adds the language and macro rows to the form, the model radios with
    // these texts (models 2, 3, 4) and the OK and Cancel buttons.
    void AddLanguageAndMacro(QFormLayout* form, const char* languageLabel);
    // Fills the language list (sorted, the protocol's language chosen) and
    // the macro list.
    void InitLanguageAndMacro(uint32_t language, const std::string& macroSet);
    void AddModels(QVBoxLayout* layout, const char* model2, const char* model3, const char* model4);
    void AddButtons(QVBoxLayout* layout);
    // Checks the radio of the model; 5 only when the dialog knows it.
    void CheckModelRadio(uint32_t model, bool knowsModel5);
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    virtual void OnInitDialog() = 0;
    virtual bool OnOK() = 0;

    bool m_bInitDone = false;
    QComboBox* m_pLanguage = nullptr;
    QComboBox* m_pMacro = nullptr;
    QButtonGroup* m_pModels = nullptr;
    QPushButton* m_pOk = nullptr;
};

class CSesn3270CfgDlg : public C3270ProtocolDlgBase {
public:
    static constexpr int IDD = 152;
    static constexpr int IDC_USAGE = 1040;
    static constexpr int IDC_ADAPTER = 1041;
    static constexpr int IDC_ADAPTER_CONFIG = 1042;
    static constexpr int IDC_BEEPER = 1043;
    static constexpr int IDC_SAD = 1044;

    explicit CSesn3270CfgDlg(QWidget* parent = nullptr);
    ~CSesn3270CfgDlg() override;

    CProtocol3270Cfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog() override;
    CProtocolBaseCfg& WorkingProtocol() const override;
    void InitCboxUse();
    void OnSelchangeAdapter();
    void OnSes3270Adaptconfg();
    bool OnOK() override;
    bool DDV_3270Usage(bool saving, const std::string& usage);

    QComboBox* UsageList() const { return m_pUsage; }
    QComboBox* AdapterList() const { return m_pAdapter; }
    QPushButton* AdapterButton() const { return m_pAdapterConfig; }
    QCheckBox* BeeperCheck() const { return m_pBeeper; }

    bool m_bSad = false;
    bool m_bBeeper = false;

private:
    std::unique_ptr<CProtocol3270Cfg> m_pProtocol;
    QComboBox* m_pUsage = nullptr;
    QComboBox* m_pAdapter = nullptr;
    QPushButton* m_pAdapterConfig = nullptr;
    QCheckBox* m_pBeeper = nullptr;
    QCheckBox* m_pSad = nullptr;
};

class CVtamTerminalCfgDlg : public C3270ProtocolDlgBase {
public:
    static constexpr int IDD = 153;
    static constexpr int IDC_ADAPTER = 1041;
    static constexpr int IDC_ADAPTER_CONFIG = 1042;

    explicit CVtamTerminalCfgDlg(QWidget* parent = nullptr);
    ~CVtamTerminalCfgDlg() override;

    CProtocol3270Cfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog() override;
    CProtocolBaseCfg& WorkingProtocol() const override;
    void OnSelchangeAdapter();
    void OnSesAdaptconfg();
    bool OnOK() override;

    QComboBox* AdapterList() const { return m_pAdapter; }
    QPushButton* AdapterButton() const { return m_pAdapterConfig; }

    std::string m_strCaption = "VTAM Terminal Emulation Properties";

private:
    std::unique_ptr<CProtocol3270Cfg> m_pProtocol;
    QComboBox* m_pAdapter = nullptr;
    QPushButton* m_pAdapterConfig = nullptr;
};

class CSesnTN3270CfgDlg : public C3270ProtocolDlgBase {
public:
    static constexpr int IDD = 213;
    static constexpr int IDC_USAGE = 1040;
    static constexpr int IDC_CONNECTION = 1045;
    static constexpr int IDC_BEEPER = 1043;
    static constexpr int IDC_SAD = 1044;
    static constexpr int IDC_EXTENDED = 1046;

    explicit CSesnTN3270CfgDlg(QWidget* parent = nullptr);
    ~CSesnTN3270CfgDlg() override;

    CProtocolTN3270Cfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog() override;
    CProtocolBaseCfg& WorkingProtocol() const override;
    void InitCboxUse();
    void OnSelchangeLanguage();
    void OnSesTn3270Adaptconfg();
    bool OnOK() override;
    bool DDV_3270Usage(bool saving, const std::string& usage);

    QComboBox* UsageList() const { return m_pUsage; }
    QPushButton* ConnectionButton() const { return m_pConnection; }
    QCheckBox* BeeperCheck() const { return m_pBeeper; }
    QCheckBox* ExtendedCheck() const { return m_pExtended; }

    bool m_bSad = false;
    bool m_bBeeper = false;
    bool m_bExtended = false;

private:
    std::unique_ptr<CProtocolTN3270Cfg> m_pProtocol;
    QComboBox* m_pUsage = nullptr;
    QPushButton* m_pConnection = nullptr;
    QCheckBox* m_pBeeper = nullptr;
    QCheckBox* m_pSad = nullptr;
    QCheckBox* m_pExtended = nullptr;
};
