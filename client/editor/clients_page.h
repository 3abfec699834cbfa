#pragma once
// The server sheet's "Client Connections" page: whether the server takes
// TCP/IP clients and on which port, the modems clients may call in on, and
// the serial lines clients may connect on. It keeps the IP-port and COM-port
// registers in step with the ports it configures. List changes go into the
// configuration as soon as a command is confirmed, the TCP/IP settings when
// the page is left.
#include "client/editor/kvn_property_sheet.h"

#include <cstdint>
#include <string>

class CConfiguredClients;
class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTreeWidget;

class CClientsPropertyPage : public CKvnSheetPage {
public:
    static constexpr int IDD = 169;
    static constexpr int IDC_SERIAL_LIST = 1206;
    static constexpr int IDC_MODEM_LIST = 1207;
    static constexpr int IDC_PORT_LABEL = 1211;
    static constexpr int IDC_PORT = 1212;
    static constexpr int IDC_ALLOW = 1353;
    static constexpr int IDC_COMPRESSION = 1354;
    static constexpr uint32_t kMinPort = 1035;
    static constexpr uint32_t kMaxPort = 32767;
    static constexpr uint32_t kTaken = 2;
    enum : int { LIST_NONE = 0, LIST_MODEM = 2, LIST_SERIAL = 3 };

    explicit CClientsPropertyPage(QWidget* parent = nullptr);
    ~CClientsPropertyPage() override;

    void OnInitDialog() override;
    // Leaving the page: the port's checks, the IP-port register brought in
    // step, then the TCP/IP settings written into the configuration.
    bool OnKillActive() override;
    void OnTcpipEnabled();

    void UpdateModemList();
    // The row of the port (a line just added or changed) becomes the
    // current and selected row; none for 0.
    void UpdateSerialList(uint32_t currentPort = 0);
    // Set the list and the row hit (-1: none) and enable the menu's commands.
    void ModemContextMenu(int hitRow);
    void SerialContextMenu(int hitRow);
    void OnPmConfigAdd();
    void OnPmConfigRemove();
    void OnPmAdd();
    void OnPmEdit();
    void OnPmDelete();

    QCheckBox* AllowCheck() const { return m_pAllow; }
    QLineEdit* PortEdit() const { return m_pPort; }
    QTreeWidget* ModemList() const { return m_pModems; }
    QTreeWidget* SerialList() const { return m_pSerials; }
    QAction* ModemAddAction() const { return m_pModemAdd; }
    QAction* ModemRemoveAction() const { return m_pModemRemove; }
    QMenu* SerialMenu() const { return m_pSerialMenu; }
    QAction* SerialAddAction() const { return m_pSerialAdd; }
    QAction* SerialEditAction() const { return m_pSerialEdit; }
    QAction* SerialDeleteAction() const { return m_pSerialDelete; }
    uint32_t RegisteredPort() const { return m_nRegisteredPort; }

    uint32_t m_nPort = 1035;
    bool m_bAllow = false;
    bool m_bCompression = false;

private:
    // The configured serial line the hit row names (its index, -1 when
    // none); text receives the row's port text.
    int HitSerial(std::string& text) const;
    void EnablePortFields();

    CConfiguredClients* m_pClients = nullptr;
    uint32_t m_nRegisteredPort = 1035;
    int m_nCurrentList = LIST_NONE;
    int m_nHitItem = -1;
    QCheckBox* m_pAllow = nullptr;
    QLabel* m_pPortLabel = nullptr;
    QLineEdit* m_pPort = nullptr;
    QCheckBox* m_pCompression = nullptr;
    QTreeWidget* m_pModems = nullptr;
    QTreeWidget* m_pSerials = nullptr;
    QMenu* m_pModemMenu = nullptr;
    QAction* m_pModemAdd = nullptr;
    QAction* m_pModemRemove = nullptr;
    QMenu* m_pSerialMenu = nullptr;
    QAction* m_pSerialAdd = nullptr;
    QAction* m_pSerialEdit = nullptr;
    QAction* m_pSerialDelete = nullptr;
};
