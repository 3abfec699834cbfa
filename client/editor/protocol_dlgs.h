/*
 * Edits protocol settings in three dialogs, each owning a private working copy, so the caller's
 * object stays untouched until GetProtocol. The protocol, and the mode where there is one, must be
 * set before the first show, because showEvent runs OnInitDialog only once. Handlers then change
 * the working copy, and accept() is redirected to OnOK, which either validates, stores and closes
 * or returns false and leaves the dialog open. In the generic and VT dialogs the OK button's
 * enabled state is also the record of whether the connection has been confirmed.
 */
#pragma once
// The protocol dialogs of the ASCII-host types and the Message Collector:
// CGenericProtocolCfgDlg (3151, Tandem 6530, HP 2392, glass teletype and
// hardware console over a direct serial line), CVtProtocolCfgDlg (VT types
// over a serial line or telnet) and CProtoMsgColCfgDlg (the TCP/IP port the
// server listens on). The Session Properties dialog copies a stored
// protocol in (SetProtocol) and takes the result out after OK (GetProtocol).
#include <QDialog>

#include <cstdint>
#include <memory>
#include <string>

class CPortEdit;
class CProtocolBaseCfg;
class CProtocolMsgColCfg;
class CProtocolVtCfg;
class QComboBox;
class QCheckBox;
class QPushButton;
class QRadioButton;

// Works on the base class part of a protocol only, which lets one dialog serve several session
// types. The caption is a member so that the caller can name the type before the first show.
class CGenericProtocolCfgDlg : public QDialog {
public:
    static constexpr int IDD = 162;
    // The VT dialog uses the same numbers for its connection, properties and macro controls, so an
    // object name is unique only within one dialog and a lookup must start there.
    static constexpr int IDC_CONNECTION = 1095;
    static constexpr int IDC_CONFIGURE = 1096;
    static constexpr int IDC_MACRO = 1097;

    explicit CGenericProtocolCfgDlg(QWidget* parent = nullptr);
    // Defined in the .cpp file, because unique_ptr needs the complete protocol class to delete it
    // and this header only declares it.
    ~CGenericProtocolCfgDlg() override;

    void SetProtocol(const CProtocolBaseCfg& protocol);
    void GetProtocol(CProtocolBaseCfg& protocol) const;
    // Gives access to the working copy itself, not to a snapshot: changes made through it before
    // the first show appear in the controls.
    CProtocolBaseCfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog();
    void OnSelchangeConnection();
    void OnConfigure();
    bool OnOK();

    QComboBox* ConnectionList() const { return m_pConnection; }
    QPushButton* ConfigureButton() const { return m_pConfigure; }
    QComboBox* MacroList() const { return m_pMacro; }
    QPushButton* OkButton() const { return m_pOk; }

    // Only bit 0 is tested: 1 demands a confirmed connection before OK, 2 allows OK at once.
    uint32_t m_nMode = 1;
    std::string m_strCaption = "Generic Protocol Properties";
    // Has no control in this dialog; OnInitDialog loads it from the protocol and OnOK writes it
    // back.
    bool m_bSad = false;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    std::unique_ptr<CProtocolBaseCfg> m_pProtocol;
    bool m_bInitDone = false;
    // The widgets belong to the dialog through Qt's parent ownership, so these plain pointers must
    // not be deleted.
    QComboBox* m_pConnection = nullptr;
    QPushButton* m_pConfigure = nullptr;
    QComboBox* m_pMacro = nullptr;
    QPushButton* m_pOk = nullptr;
};

// Adds the terminal type and screen size to the connection choice. The size goes into the working
// copy at once, the type only on OK.
class CVtProtocolCfgDlg : public QDialog {
public:
    static constexpr int IDD = 163;
    static constexpr int IDC_PROTOCOL = 1098;
    static constexpr int IDC_CONNECTION = 1095;
    static constexpr int IDC_CONFIGURE = 1096;
    static constexpr int IDC_MACRO = 1097;
    static constexpr int IDC_ROWS25 = 1099;
    static constexpr int IDC_ROWS43 = 1100;
    static constexpr int IDC_SAD = 1101;

    explicit CVtProtocolCfgDlg(QWidget* parent = nullptr);
    ~CVtProtocolCfgDlg() override;

    void SetProtocol(const CProtocolBaseCfg& protocol);
    void GetProtocol(CProtocolBaseCfg& protocol) const;
    CProtocolVtCfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog();
    void InitCboxProto();
    void OnSelchangeConnection();
    void OnConfigure();
    void OnRows25();
    void OnRows43();
    bool OnOK();
    bool DDV_VtProtocol(bool saving, const std::string& protocol);

    QComboBox* ProtocolList() const { return m_pProtocolList; }
    QComboBox* ConnectionList() const { return m_pConnection; }
    QPushButton* ConfigureButton() const { return m_pConfigure; }
    QRadioButton* Rows25Radio() const { return m_pRows25; }
    QRadioButton* Rows43Radio() const { return m_pRows43; }
    QPushButton* OkButton() const { return m_pOk; }

    uint32_t m_nMode = 1;
    bool m_bSad = false;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }

    std::unique_ptr<CProtocolVtCfg> m_pProtocol;
    bool m_bInitDone = false;
    QComboBox* m_pProtocolList = nullptr;
    QComboBox* m_pConnection = nullptr;
    QPushButton* m_pConfigure = nullptr;
    QComboBox* m_pMacro = nullptr;
    QCheckBox* m_pSad = nullptr;
    QRadioButton* m_pRows25 = nullptr;
    QRadioButton* m_pRows43 = nullptr;
    QPushButton* m_pOk = nullptr;
};

// Has no mode and no lock on OK, since a listening connection is always supplied and only the port
// is left to validate.
class CProtoMsgColCfgDlg : public QDialog {
public:
    static constexpr int IDD = 211;
    static constexpr int IDC_PORT = 1102;
    // Also the port proposed when the stored one is below kLowestPort.
    static constexpr uint32_t kFirstArrowPort = 1090;
    static constexpr uint32_t kLowestPort = 23;
    static constexpr uint32_t kHighestPort = 32767;

    // The working protocol gets a kind-4 listening connection on port 0.
    explicit CProtoMsgColCfgDlg(QWidget* parent = nullptr);
    ~CProtoMsgColCfgDlg() override;

    // A stored protocol without connection keeps the fresh listening one.
    void SetProtocol(const CProtocolBaseCfg& protocol);
    void GetProtocol(CProtocolBaseCfg& protocol) const;
    CProtocolMsgColCfg& Protocol() const { return *m_pProtocol; }

    void OnInitDialog();
    bool OnOK();

    CPortEdit* PortEdit() const { return m_pPort; }

    uint32_t m_nPort = 0;
    // The port held when the dialog was initialised, or 0 if it was below 23; OnOK compares
    // against it through DDV_IpPort and doesn't update it.
    uint32_t m_nOldPort = 0;

private:
    void showEvent(QShowEvent* event) override;
    void accept() override { OnOK(); }
    void EnsureConnection();

    std::unique_ptr<CProtocolMsgColCfg> m_pProtocol;
    bool m_bInitDone = false;
    CPortEdit* m_pPort = nullptr;
};
