#pragma once
// The two dialogs every serial line or modem choice of the editor shares:
// CSerialDirectCfgDlg ("Serial Properties": COM port and line parameters of
// a direct line) and CClientModemCfgDlg ("Modem Connection": one modem of
// the local machine). Both take their members from the opener before they
// run; the opener reads them back only after OK.
#include <QDialog>

#include <cstdint>
#include <string>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QTreeWidget;

class CSerialDirectCfgDlg : public QDialog {
public:
    static constexpr int IDD = 158;
    static constexpr int IDC_PORT_LABEL = 1368;
    static constexpr int IDC_PORT = 1161;
    static constexpr int IDC_PORT_NOTE = 1369;
    static constexpr int IDC_BAUD = 1079;
    static constexpr int IDC_DATABITS = 1080;
    static constexpr int IDC_FLOW_NONE = 1081;
    static constexpr int IDC_FLOW_RTSCTS = 1082;
    static constexpr int IDC_FLOW_XONXOFF = 1083;
    static constexpr int IDC_STOPBITS = 1084;
    static constexpr int IDC_PARITY = 1085;
    static constexpr int IDC_JOURNAL = 1162;

    // First defaults: no port, 38400, 8, None, 1, no flow control.
    explicit CSerialDirectCfgDlg(QWidget* parent = nullptr);
    // Second defaults (the beeper line): no port, 2400, 7, Even, 1, RTS/CTS.
    CSerialDirectCfgDlg(int ignored, QWidget* parent);

    void OnInitDialog();
    bool OnOK();
    void OnFlowNone() { m_nFlowControl = 1; }
    void OnFlowRtsCts() { m_nFlowControl = 2; }
    void OnFlowXonXoff() { m_nFlowControl = 3; }

    QComboBox* PortList() const { return m_pPort; }
    QComboBox* BaudList() const { return m_pBaud; }
    QComboBox* DataBitsList() const { return m_pDataBits; }
    QComboBox* StopBitsList() const { return m_pStopBits; }
    QComboBox* ParityList() const { return m_pParity; }
    QLabel* PortNote() const { return m_pNote; }

    // The line settings other than the port, from a stored line (a client or
    // script line, or a session's serial connection) and back into it; each
    // caller decides what the port means for its line.
    template <class Line>
    void SetLineSettings(const Line& line)
    {
        m_nBaudRate = static_cast<int32_t>(line.m_nBaudRate);
        m_nDataBits = static_cast<int32_t>(line.m_nDataBits);
        m_nParity = static_cast<int32_t>(line.m_nParity);
        m_nStopBits = static_cast<int32_t>(line.m_nStopBits);
        m_nFlowControl = static_cast<int32_t>(line.m_nFlowControl);
        m_bJournal = line.m_bJournal;
    }
    template <class Line>
    void GetLineSettings(Line& line) const
    {
        line.m_nBaudRate = static_cast<uint32_t>(m_nBaudRate);
        line.m_nDataBits = static_cast<uint32_t>(m_nDataBits);
        line.m_nParity = static_cast<uint32_t>(m_nParity);
        line.m_nStopBits = static_cast<uint32_t>(m_nStopBits);
        line.m_nFlowControl = static_cast<uint32_t>(m_nFlowControl);
        line.m_bJournal = m_bJournal;
    }

    int32_t m_nPort = -1;
    int32_t m_nBaudRate = 38400;
    int32_t m_nDataBits = 8;
    int32_t m_nParity = 1;
    int32_t m_nStopBits = 1;
    int32_t m_nFlowControl = 1;
    std::vector<uint32_t> m_arrayPortUsage;
    bool m_bJournal = false;

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void Build();

    bool m_bInitDone = false;
    QLabel* m_pPortLabel = nullptr;
    QComboBox* m_pPort = nullptr;
    QLabel* m_pNote = nullptr;
    QComboBox* m_pBaud = nullptr;
    QComboBox* m_pDataBits = nullptr;
    QComboBox* m_pStopBits = nullptr;
    QComboBox* m_pParity = nullptr;
    QButtonGroup* m_pFlow = nullptr;
    QCheckBox* m_pJournal = nullptr;
};

class CClientModemCfgDlg : public QDialog {
public:
    static constexpr int IDD = 170;
    static constexpr int IDC_LIST = 1214;
    static constexpr int IDC_NOTE = 1215;

    explicit CClientModemCfgDlg(QWidget* parent = nullptr);

    // 1: a port taken in the server configuration is refused on OK; 2 (the
    // client's own server connections): no such check.
    void SetMode(uint32_t mode) { m_nMode = mode; }
    // Entries as the modem library gives them: the modem's name, a zero, the
    // decimal COM port (empty when unknown). The opener owns the list.
    void SetModemList(const std::vector<std::string>* list) { m_pModemList = list; }
    // The chosen entry after OK; nullptr when none.
    const std::string* GetChosen() const { return m_pChosen; }
    static std::string ModemName(const std::string& entry);
    static std::string ModemPortDigits(const std::string& entry);

    void OnInitDialog();
    void UpdateList();
    bool OnOK();

    QTreeWidget* List() const { return m_pList; }
    QPushButton* OkButton() const { return m_pOk; }

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    const std::vector<std::string>* m_pModemList = nullptr;
    const std::string* m_pChosen = nullptr;
    int m_nSelected = -1;
    uint32_t m_nMode = 1;
    bool m_bInitDone = false;
    QTreeWidget* m_pList = nullptr;
    QPushButton* m_pOk = nullptr;
};
