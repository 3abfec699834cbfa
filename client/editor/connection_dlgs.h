#pragma once
// The host-connection dialogs only the dispatch functions open (the telnet
// client, the Attachmate ISA board and the TN3270E connection) and the
// dispatch functions themselves: ConnectConfig (a serial or telnet
// connection chosen in a protocol dialog's connection list, or the TN3270E
// connection) and AdapterConfig (one of the four 3270 adapter cards). Each
// opens the dialog of the chosen kind, preloads it from the protocol's
// connection when that one is of the same kind, and on OK replaces or
// creates the connection and fills it.
#include <QDialog>

#include <cstdint>
#include <string>

class CProtocolBaseCfg;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

// List helpers of the session dialogs: shows a filled list sorted, keeping
// its selection; the selected text (empty without selection); selects the
// entry equal to the text (none when the text is empty or not listed).
void SortComboBox(QComboBox* list);
std::string SelectedText(const QComboBox* list);
void SelectExactText(QComboBox* list, const std::string& text);

// A port edit taking digits only; optionally with up and down arrows (and
// the arrow keys) that step within a range and wrap at its ends.
class CPortEdit : public QWidget {
public:
    explicit CPortEdit(QWidget* parent = nullptr);
    // Shows the arrows and lets them step from low to high, wrapping.
    void SetArrowRange(uint32_t low, uint32_t high);
    void StepUp() { Step(+1); }
    void StepDown() { Step(-1); }

    QLineEdit* Edit() const { return m_pEdit; }
    QPushButton* UpButton() const { return m_pUp; }
    QPushButton* DownButton() const { return m_pDown; }
    std::string Text() const;
    void SetNumber(uint32_t value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Step(int delta);

    QLineEdit* m_pEdit = nullptr;
    QPushButton* m_pUp = nullptr;
    QPushButton* m_pDown = nullptr;
    uint32_t m_nLow = 0;
    uint32_t m_nHigh = 0;
};

class CTelnetCfgDlg : public QDialog {
public:
    static constexpr int IDD = 159;
    static constexpr int IDC_HOST = 1086;
    static constexpr int IDC_PORT = 1087;
    static constexpr int IDC_LOCAL_ECHO = 1088;
    static constexpr size_t kMaxHost = 128;

    explicit CTelnetCfgDlg(QWidget* parent = nullptr);
    void OnInitDialog();
    bool OnOK();

    QLineEdit* HostEdit() const { return m_pHost; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QCheckBox* LocalEchoCheck() const { return m_pEcho; }

    std::string m_strHostAddress;
    uint32_t m_nPort = 23;
    bool m_bLocalEcho = true;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    bool m_bInitDone = false;
    QLineEdit* m_pHost = nullptr;
    QLineEdit* m_pPort = nullptr;
    QCheckBox* m_pEcho = nullptr;
};

class CAttachmateIsaCfgDlg : public QDialog {
public:
    static constexpr int IDD = 160;
    static constexpr int IDC_REGISTER = 1090;
    static constexpr int IDC_MEMORY = 1091;
    static constexpr int IDC_EAB = 1092;
    // Completion bits: always set, a register location chosen, a memory
    // address chosen.
    static constexpr uint32_t kBase = 1;
    static constexpr uint32_t kRegister = 2;
    static constexpr uint32_t kMemory = 4;

    explicit CAttachmateIsaCfgDlg(QWidget* parent = nullptr);
    void OnInitDialog();
    void OnSelchangeRegister();
    void OnSelchangeMemory();
    bool OnOK();

    QComboBox* RegisterList() const { return m_pRegister; }
    QComboBox* MemoryList() const { return m_pMemory; }
    QComboBox* EabList() const { return m_pEab; }
    QPushButton* OkButton() const { return m_pOk; }

    std::string m_strRegisterLocation;
    std::string m_strMemoryAddress;
    uint32_t m_nEabDetection = 3;
    uint32_t m_nComplete = kBase;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    void UpdateOk();

    bool m_bInitDone = false;
    QComboBox* m_pRegister = nullptr;
    QComboBox* m_pMemory = nullptr;
    QComboBox* m_pEab = nullptr;
    QPushButton* m_pOk = nullptr;
};

class CTn3270ConCfg : public QDialog {
public:
    static constexpr int IDD = 212;
    static constexpr int IDC_HOST = 1401;
    static constexpr int IDC_PORT = 1402;
    static constexpr int IDC_LU = 1403;
    static constexpr int IDC_GENERIC = 1404;
    static constexpr size_t kMaxLu = 128;

    explicit CTn3270ConCfg(QWidget* parent = nullptr);
    void OnInitDialog();
    bool OnOK();
    bool DDV_3270Dest(bool saving, const std::string& host);
    bool DDV_3270LUName(bool saving, const std::string& lu);

    QLineEdit* HostEdit() const { return m_pHost; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QLineEdit* LuEdit() const { return m_pLu; }
    QCheckBox* GenericCheck() const { return m_pGeneric; }

    std::string m_strHostName;
    uint32_t m_nPort = 23;
    std::string m_strLuName;
    bool m_bGeneric = false;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    bool m_bInitDone = false;
    QLineEdit* m_pHost = nullptr;
    QLineEdit* m_pPort = nullptr;
    QLineEdit* m_pLu = nullptr;
    QCheckBox* m_pGeneric = nullptr;
};

// The serial or telnet connection named by the list's selection; true when
// the dialog ended with OK and the protocol's connection was written.
bool ConnectConfig(QComboBox* connectionList, CProtocolBaseCfg& protocol);
// The TN3270E connection; true when it was written.
bool ConnectConfig(CProtocolBaseCfg& protocol);
// The adapter card named by the list's selection; true when it was written.
bool AdapterConfig(QComboBox* adapterList, CProtocolBaseCfg& protocol);
