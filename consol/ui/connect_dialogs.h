#pragma once
// The connect dialogs of telnet consoles: CTelConDlg ("Connect": host,
// port, local echo) for the Telnet menu and CTN3270ConDlg ("TN3270E
// Connect": host, port, LU name or resource) for the Telnet 3270 menu. The
// frame fills them from the console document's telnet state, opens them
// window-modal with open() and reads them when they are accepted. OK is
// refused, with a message, while the port is not a number from 1 to 32767.
#include <QDialog>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QSpinBox;

namespace kvn::consol {

// The names a combo box offers for a list kept most recent first: each name
// once, an entry equal to an earlier one ignoring case left out.
std::vector<std::string> OfferedNames(const std::deque<std::string>& names);
// The port number of a port text; 0 when the text is no number.
uint32_t PortFromText(const std::string& text);

class CConnectDlgBase : public QDialog {
public:
    static constexpr int kMaxName = 128;
    static constexpr int kMaxPort = 32767;

    // The dialog's values.
    std::string HostName() const;
    uint32_t Port() const { return m_nPort; }
    uint32_t Rows() const { return m_nRows; }
    uint32_t Cols() const { return m_nCols; }
    uint32_t ProtocolValue() const { return m_nProtocol; }
    uint32_t Echo() const { return m_nEcho; }

    void SetHosts(const std::deque<std::string>& hosts);
    void SetPort(uint32_t port);
    void SetScreen(uint32_t rows, uint32_t cols)
    {
        m_nRows = rows;
        m_nCols = cols;
    }

    QComboBox* HostBox() const { return m_pHost; }
    QSpinBox* PortBox() const { return m_pPort; }

    void accept() override;

protected:
    CConnectDlgBase(QWidget* parent, const char* caption, uint32_t protocol);
    virtual void TakeValues() {}

    QComboBox* m_pHost = nullptr;
    QSpinBox* m_pPort = nullptr;
    uint32_t m_nPort = 23;
    uint32_t m_nRows = 25;
    uint32_t m_nCols = 80;
    uint32_t m_nProtocol;
    uint32_t m_nEcho = 1;
};

class CTelConDlg final : public CConnectDlgBase {
public:
    static constexpr int IDD = 406;
    static constexpr int IDC_HOST = 4011;
    static constexpr int IDC_PORT = 4012; // the edit and its spin (4013)
    static constexpr int IDC_ECHO = 4014;
    static constexpr uint32_t kProtocol = 4;
    explicit CTelConDlg(QWidget* parent = nullptr);
    void SetEcho(uint32_t echo);
    QCheckBox* EchoBox() const { return m_pEcho; }

protected:
    void TakeValues() override;

private:
    QCheckBox* m_pEcho = nullptr;
};

class CTN3270ConDlg final : public CConnectDlgBase {
public:
    static constexpr int IDD = 413;
    static constexpr int IDC_HOST = 4019;
    static constexpr int IDC_PORT = 4022; // the edit and its spin (4021)
    static constexpr int IDC_LU = 4023;
    static constexpr uint32_t kProtocol = 10;
    explicit CTN3270ConDlg(QWidget* parent = nullptr);
    void SetLuNames(const std::deque<std::string>& names);
    void SetEcho(uint32_t echo) { m_nEcho = echo; }
    std::string LuName() const;
    QComboBox* LuBox() const { return m_pLu; }

private:
    QComboBox* m_pLu = nullptr;
};

} // namespace kvn::consol
