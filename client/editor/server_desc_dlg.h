#pragma once
// CServerDescDlg: "Server Connection", one server the client knows: its
// name and description, the three automatic steps at the client's start and
// how the client reaches it (local pipe, TCP/IP, modem, direct serial line).
// It edits a descriptor of the client configuration in place: only OK
// writes into it, and then gives it a new connection object of the chosen
// kind. Its opener is the client sheet's Server Connections page.
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKvnClientConfig;
class CSerialCfg;
class CServerDescriptor;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

class CServerDescDlg : public QDialog {
public:
    static constexpr int IDD = 182;
    static constexpr int IDC_NAME = 1322;
    static constexpr int IDC_DESCRIPTION = 1323;
    static constexpr int IDC_HOST = 1324;
    static constexpr int IDC_PORT = 1325;
    static constexpr int IDC_PORT_SPIN = 1326;
    static constexpr int IDC_PHONE = 1327;
    static constexpr int IDC_MODEM_NAME = 1328;
    static constexpr int IDC_MODEM_BUTTON = 1329;
    static constexpr int IDC_SERIAL_PROP = 1330;
    static constexpr int IDC_LOCAL = 1331;
    static constexpr int IDC_TCPIP = 1332;
    static constexpr int IDC_MODEM = 1333;
    static constexpr int IDC_SERIAL = 1334;
    static constexpr int IDC_AUTO_LOGON = 1137;
    static constexpr int IDC_AUTO_SELECT = 1138;
    static constexpr int IDC_AUTO_CONNECT = 1139;

    // Mode bits: a new entry (name, modem-name and address checks); an
    // existing entry (the name cannot be changed).
    static constexpr uint32_t MODE_NEW = 1;
    static constexpr uint32_t MODE_EDIT = 2;

    // The dialog's own numbering of the connection kinds.
    enum : uint32_t {
        COMM_NONE = 0,
        COMM_LOCAL = 1,
        COMM_TCPIP = 2,
        COMM_MODEM = 3,
        COMM_SERIAL = 4,
    };

    static constexpr uint32_t kMinPort = 1035;
    static constexpr uint32_t kMaxPort = 32767;
    static constexpr size_t kMaxName = 24;
    static constexpr size_t kMaxHost = 128;
    static constexpr size_t kMaxText = 256;

    explicit CServerDescDlg(QWidget* parent = nullptr);
    ~CServerDescDlg() override;

    // Called by the opener before the dialog runs; the descriptor is not owned.
    void SetServer(CServerDescriptor* server) { m_pServer = server; }
    void SetMode(uint32_t mode) { m_nMode = mode; }
    // The client configuration the name check and the COM-port register come
    // from (the process's one when none is given).
    void SetConfig(CKvnClientConfig* config) { m_pConfig = config; }

    // What the modem button lists, through a modem device of its own that
    // it destroys afterwards: false when the device could not be
    // initialised, else the local machine's modems as "name\0digits"
    // entries (none when the telephony layer has no modem line).
    static bool ListLocalModems(std::vector<std::string>& modems);

    void OnInitDialog();
    // The saving exchange and the write into the descriptor; false (the
    // check's message shown) keeps the dialog open.
    bool OnOK();
    void EnableCommControls(uint32_t type);
    void OnLocalComm();
    void OnTcpipComm();
    void OnModemComm();
    void OnSerialComm();
    void OnAutoConnect();
    void OnAutoLogon();
    void OnAutoSelect();
    void OnModemNameButton();
    void OnSerialProp();

    uint32_t GetConnectionType() const { return m_nConnectionType; }
    const CSerialCfg& GetWorkingLine() const { return *m_pSerialCfg; }
    QLineEdit* NameEdit() const { return m_pName; }
    QLineEdit* DescriptionEdit() const { return m_pDescription; }
    QLineEdit* HostEdit() const { return m_pHost; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QLineEdit* PhoneEdit() const { return m_pPhone; }
    QLineEdit* ModemNameEdit() const { return m_pModemName; }
    QButtonGroup* Radios() const { return m_pRadios; }

protected:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

private:
    void Build();
    bool DDV_ServerName(const std::string& name);
    bool DDV_ModemName(const std::string& modemName);
    bool DDV_IpAddr(const std::string& host);
    CKvnClientConfig* Config() const;
    void ShowStop(const std::string& text);

    CServerDescriptor* m_pServer = nullptr;
    CKvnClientConfig* m_pConfig = nullptr;
    std::unique_ptr<CSerialCfg> m_pSerialCfg;
    uint32_t m_nConnectionType = COMM_NONE;
    uint32_t m_nMode = MODE_NEW;
    bool m_bInitDone = false;

    // The exchange's fields.
    std::string m_strDescription;
    std::string m_strHost;
    int32_t m_nRadio = -1;
    std::string m_strModemName;
    std::string m_strName;
    std::string m_strPhone;
    uint32_t m_nPort = 0;
    bool m_bAutoSelect = false;
    bool m_bAutoLogon = false;
    bool m_bAutoConnect = false;

    QLineEdit* m_pName = nullptr;
    QLineEdit* m_pDescription = nullptr;
    QCheckBox* m_pAutoConnect = nullptr;
    QCheckBox* m_pAutoLogon = nullptr;
    QCheckBox* m_pAutoSelect = nullptr;
    QButtonGroup* m_pRadios = nullptr;
    std::vector<QWidget*> m_tcpipGroup;
    std::vector<QWidget*> m_modemGroup;
    std::vector<QWidget*> m_serialGroup;
    QLineEdit* m_pHost = nullptr;
    QLineEdit* m_pPort = nullptr;
    QSpinBox* m_pSpin = nullptr;
    QLineEdit* m_pPhone = nullptr;
    QLineEdit* m_pModemName = nullptr;
};
